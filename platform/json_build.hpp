#pragma once
// Inside the JSON reader: the tree built from RapidJSON's SAX events, shared by the parse of a
// text and the stream reader (each runs it over its own input stream).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <rapidjson/encodings.h>
#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>

#include "platform/json.hpp"
#include "platform/json_source.hpp"
#include "platform/text.hpp"

namespace ostrem_platform::json {

inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Raised when a \u escape decoded to a lone surrogate: RapidJSON refuses a lone leading one
// itself but encodes a lone trailing one (\udc00) as bytes that name no character. Reset at
// the start of every parse, read by the handler right after each string.
inline thread_local bool lone_surrogate_escape = false;

// UTF-8 as RapidJSON's own, except that escapes of lone surrogates are noted. Used as both
// source and target encoding, so raw string bytes are still copied unchanged.
struct Utf8Escapes : rapidjson::UTF8<char> {
  template <typename OutputStream>
  static void Encode(OutputStream& os, unsigned codepoint) {
    if (codepoint >= 0xD800 && codepoint <= 0xDFFF) lone_surrogate_escape = true;
    rapidjson::UTF8<char>::Encode(os, codepoint);
  }
};

// Receives RapidJSON's SAX events and appends tree items in pre-order, building only what the
// options' selection asks for.
template <typename Source>
class Builder {
 public:
  // `source` is the stream RapidJSON reads; its Tell() gives offsets into the value's text.
  Builder(Document& doc, const ParseOptions& opt, const Source& source)
      : doc_(doc), opt_(opt), source_(source), root_(opt.select ? opt.select : &kWhole) {}

  bool Null() {
    scalar(Type::Null);
    return ok_;
  }
  bool Bool(bool b) {
    if (Document::Item* it = scalar(Type::Bool)) it->boolean = b;
    return ok_;
  }
  bool Int(int v) { return Int64(v); }
  bool Uint(unsigned v) { return Uint64(v); }
  bool Int64(int64_t v) {
    if (v >= 0) return Uint64(static_cast<uint64_t>(v));
    if (Document::Item* it = scalar(Type::NegativeInteger)) it->num.i = v;
    return ok_;
  }
  bool Uint64(uint64_t v) {
    if (Document::Item* it = scalar(Type::Integer)) it->num.u = v;
    return ok_;
  }
  bool Double(double d) {
    if (Document::Item* it = scalar(Type::Float)) it->num.d = d;
    return ok_;
  }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; }
  bool String(const char* s, rapidjson::SizeType len, bool) {
    if (!check_utf8(s, len)) return false;
    if (Document::Item* it = scalar(Type::String)) {
      it->str_off = doc_.pool_.size();
      it->str_len = len;
      doc_.pool_.append(s, len);
    }
    return ok_;
  }
  bool Key(const char* s, rapidjson::SizeType len, bool) {
    if (!check_utf8(s, len)) return false;
    if (skip_ > 0) return true;
    const Selection* parent = sels_.back();
    member_ = parent;
    if (!parent->whole) {
      member_ = nullptr;
      std::string_view name(s, len);
      for (const auto& m : parent->members) {
        if (m.name == name) {
          member_ = m.value;
          break;
        }
      }
      if (member_ == nullptr) return true;  // the member is left out
    }
    key_off_ = doc_.pool_.size();
    key_len_ = len;
    doc_.pool_.append(s, len);
    key_end_ = tell_();
    key_begin_ = last_end_;  // fixed up in finish()
    has_key_ = true;
    last_end_ = key_end_;
    return true;
  }
  bool StartObject() { return start(Type::Object); }
  bool StartArray() { return start(Type::Array); }
  bool EndObject(rapidjson::SizeType) { return finish_container(); }
  bool EndArray(rapidjson::SizeType) { return finish_container(); }

  // Our own refusal (depth, UTF-8, size), if the parse stopped on one.
  const std::optional<std::pair<size_t, std::string>>& refusal() const { return refusal_; }

  // Moves each begin past the separators between the previous event and the value.
  void finish(std::string_view text) {
    auto skip = [&](size_t p) {
      while (p < text.size() && (is_ws(text[p]) || text[p] == ',' || text[p] == ':')) ++p;
      return p;
    };
    for (auto& it : doc_.items_) {
      if (it.has_key) it.key_begin = skip(it.key_begin);
      if (it.type != Type::Object && it.type != Type::Array) it.begin = skip(it.begin);
    }
  }

 private:
  // How the value that starts now is read.
  enum class Read : uint8_t { Build, StandIn, LeaveOut };

  bool refuse(size_t offset, std::string msg) {
    refusal_.emplace(offset, std::move(msg));
    return false;
  }

  bool check_utf8(const char* s, size_t len) {
    // Validated strings refuse these bytes below with the general message.
    if (!opt_.validate_utf8 && lone_surrogate_escape) {
      size_t t = tell_();
      return refuse(t > 0 ? t - 1 : 0, "lone trailing surrogate in hex escape");
    }
    if (!opt_.validate_utf8 || is_valid_utf8(std::string_view(s, len))) return true;
    size_t t = tell_();
    return refuse(t > 0 ? t - 1 : 0, "invalid unicode code point");
  }

  // Decides how the next value (not inside a skipped one) is read; `sel` gets its selection.
  Read read_of_next(const Selection*& sel) {
    if (open_.empty()) {
      sel = root_;
      return Read::Build;
    }
    const Selection* parent = sels_.back();
    if (parent->whole) {
      sel = parent;
      return Read::Build;
    }
    const Document::Item& container = doc_.items_[open_.back()];
    if (container.type == Type::Object) {
      sel = member_;
      member_ = nullptr;
      return sel ? Read::Build : Read::LeaveOut;
    }
    size_t pos = container.size;
    sel = pos < parent->elements.size() ? parent->elements[pos] : nullptr;
    return sel ? Read::Build : Read::StandIn;
  }

  bool add(Type t, size_t begin) {
    if (doc_.items_.size() >= UINT32_MAX - 1) return refuse(tell_(), "document too large");
    Document::Item it;
    it.type = t;
    it.begin = begin;
    if (has_key_) {
      it.has_key = true;
      it.key_off = key_off_;
      it.key_len = key_len_;
      it.key_begin = key_begin_;
      it.key_end = key_end_;
      has_key_ = false;
    }
    if (!open_.empty()) doc_.items_[open_.back()].size++;
    doc_.items_.push_back(it);
    return true;
  }

  // The item of a scalar that is built; null when it is skipped (ok_ stays true) or refused.
  Document::Item* scalar(Type t) {
    if (skip_ > 0) return nullptr;
    const Selection* sel = nullptr;
    if (read_of_next(sel) == Read::LeaveOut) {
      last_end_ = tell_();
      return nullptr;
    }
    if (!add(t, last_end_)) {
      ok_ = false;
      return nullptr;
    }
    auto& it = doc_.items_.back();
    it.end = tell_();
    it.next = static_cast<uint32_t>(doc_.items_.size());
    last_end_ = it.end;
    return &it;
  }

  bool start(Type t) {
    if (open_.size() + skip_ + 1 > opt_.max_depth)
      return refuse(tell_(), "recursion limit exceeded");
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    size_t here = tell_();  // the opening bracket
    const Selection* sel = nullptr;
    Read read = read_of_next(sel);
    if (read == Read::LeaveOut) {
      skip_ = 1;
      stand_in_.reset();
      return true;
    }
    if (!add(t, here)) return false;
    auto index = static_cast<uint32_t>(doc_.items_.size() - 1);
    if (read == Read::StandIn) {
      skip_ = 1;
      stand_in_ = index;
      return true;
    }
    open_.push_back(index);
    sels_.push_back(sel);
    last_end_ = here + 1;
    return true;
  }

  bool finish_container() {
    if (skip_ > 1) {
      --skip_;
      return true;
    }
    size_t here = tell_();  // the closing bracket
    last_end_ = here + 1;
    uint32_t index = 0;
    if (skip_ == 1) {
      skip_ = 0;
      if (!stand_in_) return true;
      index = *stand_in_;
      stand_in_.reset();
    } else {
      index = open_.back();
      open_.pop_back();
      sels_.pop_back();
    }
    auto& it = doc_.items_[index];
    it.end = here + 1;
    it.next = static_cast<uint32_t>(doc_.items_.size());
    return true;
  }

  Document& doc_;
  const ParseOptions& opt_;
  size_t tell_() const { return source_.Tell(); }
  const Source& source_;
  const Selection* root_;
  std::vector<uint32_t> open_;
  std::vector<const Selection*> sels_;  // the selection of each open container
  const Selection* member_ = nullptr;   // of the member whose key came last; null: left out
  size_t skip_ = 0;                     // depth inside a value that is not built
  std::optional<uint32_t> stand_in_;    // the item of the skipped array element
  bool ok_ = true;                      // false once a scalar was refused
  size_t last_end_ = 0;
  bool has_key_ = false;
  size_t key_off_ = 0, key_len_ = 0, key_begin_ = 0, key_end_ = 0;
  std::optional<std::pair<size_t, std::string>> refusal_;
};

// One value at a time, parsed without recursion.
constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag;
constexpr unsigned kValidatingFlags = kFlags | rapidjson::kParseValidateEncodingFlag;

// The message for a syntax error; `at_end` tells whether the input ended there.
std::string syntax_message(rapidjson::ParseErrorCode code, bool at_end, char c);

// Runs RapidJSON's reader over `src` into `b`, checking the strings' encoding or not.
template <typename Source>
rapidjson::ParseResult run_parse(Source& src, Builder<Source>& b, bool validate) {
  lone_surrogate_escape = false;
  rapidjson::GenericReader<Utf8Escapes, Utf8Escapes, ParseStackTag> reader;
  if (validate) return reader.Parse<kValidatingFlags>(src, b);
  return reader.Parse<kFlags>(src, b);
}

}  // namespace ostrem_platform::json
