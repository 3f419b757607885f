// Documents and their nodes: positions of values and the texts of errors at them.
#include <fmt/format.h>

#include "platform/json.hpp"

namespace ostrem_platform::json {

std::string_view found_name(Type t) {
  switch (t) {
    case Type::Null:
      return "null";
    case Type::Bool:
      return "boolean";
    case Type::Integer:
      return "integer";
    case Type::NegativeInteger:
      return "negative integer";
    case Type::Float:
      return "floating point";
    case Type::String:
      return "string";
    case Type::Array:
      return "sequence";
    case Type::Object:
      return "map";
  }
  return "value";
}

// ---- Document and Node

Document::Document(Document&& o) noexcept
    : owns_(o.owns_),
      owned_(std::move(o.owned_)),
      text_(o.owns_ ? std::string_view(owned_) : o.text_),
      items_(std::move(o.items_)),
      pool_(std::move(o.pool_)),
      line_base_(o.line_base_),
      column_base_(o.column_base_) {}

// The view is made anew from owned_ once that has been moved in. A short std::string keeps its
// bytes inside the object itself, so a view copied from o could point into o instead of this
// Document.
Document& Document::operator=(Document&& o) noexcept {
  if (this != &o) {
    owns_ = o.owns_;
    owned_ = std::move(o.owned_);
    text_ = owns_ ? std::string_view(owned_) : o.text_;
    items_ = std::move(o.items_);
    pool_ = std::move(o.pool_);
    line_base_ = o.line_base_;
    column_base_ = o.column_base_;
  }
  return *this;
}

Document::~Document() = default;

std::pair<size_t, size_t> Document::line_column(size_t offset) const {
  if (offset > text_.size()) offset = text_.size();
  size_t lines = 0;
  size_t last_nl = std::string_view::npos;
  for (size_t i = 0; i < offset; ++i) {
    if (text_[i] == '\n') {
      ++lines;
      last_nl = i;
    }
  }
  // column_base_ shifts the first line only; after a newline the columns start again at 1.
  if (last_nl == std::string_view::npos) return {line_base_ + 1, column_base_ + offset + 1};
  return {line_base_ + lines + 1, offset - last_nl};
}

Error Document::error_at(size_t offset, std::string message) const {
  auto [line, column] = line_column(offset);
  return Error(fmt::format("{} at line {} column {}", message, line, column));
}

// Items lie in pre-order, so the first child directly follows its container, and next skips a
// child's whole subtree. For "[[1],2]" the outer array is item 0 and its children are items 1 and
// 3.
std::vector<Node> Node::children() const {
  std::vector<Node> out;
  const auto& it = doc_->items_[index_];
  out.reserve(it.size);
  uint32_t c = index_ + 1;
  for (uint32_t k = 0; k < it.size; ++k) {
    out.push_back(Node(doc_, c));
    c = doc_->items_[c].next;
  }
  return out;
}

// Searches the members in order, so the first of duplicate keys wins. A member the selection left
// out has no item and is not found.
std::optional<Node> Node::find(std::string_view name) const {
  if (!is_object()) return std::nullopt;
  for (Node c : children())
    if (c.key() == name) return c;
  return std::nullopt;
}

std::string_view Node::raw() const { return doc_->text_.substr(begin(), end() - begin()); }
size_t Node::key_begin() const {
  const auto& it = doc_->items_[index_];
  return it.has_key ? it.key_begin : it.begin;
}

// end() is exclusive, so the error points at the value's last byte: a value at 4 to 7 is reported
// at offset 6.
Error Node::error(std::string message) const {
  size_t e = end();
  return doc_->error_at(e > begin() ? e - 1 : e, std::move(message));
}

// Points at the key's closing quote; a value without a key is reported at its own position.
Error Node::key_error(std::string message) const {
  const auto& it = doc_->items_[index_];
  if (!it.has_key) return error(std::move(message));
  return doc_->error_at(it.key_end > 0 ? it.key_end - 1 : 0, std::move(message));
}

}  // namespace ostrem_platform::json
