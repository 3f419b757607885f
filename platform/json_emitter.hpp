#pragma once
// JSON written as a sequence of events (begin an object, a key, a string, ...), so that one
// function per record states its members once and any back end receives them: text appended
// straight to a buffer (the console's replies, the command line's indented output) or a tree
// (callers that read the record back). The text is byte for byte what nlohmann's dump() writes
// for the same tree: lower-case \u00xx for control characters, \" \\ \b \f \n \r \t, every other
// character as it is (UTF-8).
//
// The text back end keeps no tree and no heap state of its own: a failed allocation can only
// come from growing the caller's buffer, and unwinding it runs no destructor that allocates.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/json_writer.hpp"

namespace ostrem_platform::json {

// Receives one JSON value. Calls must nest as JSON does: a key before each member's value.
class Emitter {
 public:
  virtual ~Emitter() = default;
  virtual void begin_object() = 0;
  virtual void end_object() = 0;
  virtual void begin_array() = 0;
  virtual void end_array() = 0;
  virtual void key(std::string_view k) = 0;
  virtual void string(std::string_view v) = 0;
  virtual void signed_integer(int64_t v) = 0;
  virtual void unsigned_integer(uint64_t v) = 0;
  virtual void boolean(bool v) = 0;
  virtual void null() = 0;

  void value(std::string_view v) { string(v); }
  void value(const char* v) { string(v); }
  void value(const std::string& v) { string(v); }
  void value(std::nullptr_t) { null(); }
  template <std::integral T>
  void value(T v) {
    if constexpr (std::same_as<T, bool>) {
      boolean(v);
    } else if constexpr (std::signed_integral<T>) {
      signed_integer(int64_t(v));
    } else {
      unsigned_integer(uint64_t(v));
    }
  }
  // null when empty.
  template <typename T>
  void value(const std::optional<T>& v) {
    if (v) {
      value(*v);
    } else {
      null();
    }
  }
  // key(k) then value(v).
  template <typename T>
  void member(std::string_view k, const T& v) {
    key(k);
    value(v);
  }
  // key(k) then the text with invalid UTF-8 replaced by U+FFFD, or null when there is none.
  void lossy_member(std::string_view k, const std::optional<std::string>& v);
};

// The text layouts: compact is dump(), indented is dump(2) (two spaces per level, one member
// or element per line, ": " after keys, "[]" and "{}" for empty containers, no final line feed).
enum class Layout { compact, indented };
// What a string that is not valid UTF-8 does: fail the whole text (nlohmann's strict handler),
// or have each bad sequence replaced by U+FFFD as nlohmann's replace handler does.
enum class BadUtf8 { fail, replace };

// Appends the text to a caller's buffer. Nesting is kept in a fixed bit stack: at most
// kMaxDepth levels (the records written here have a handful).
class TextEmitter final : public Emitter {
 public:
  static constexpr int kMaxDepth = 64;
  explicit TextEmitter(std::string& out, Layout layout = Layout::compact,
                       BadUtf8 bad = BadUtf8::fail)
      : out_(out), layout_(layout), bad_(bad) {}

  void begin_object() override;
  void end_object() override;
  void begin_array() override;
  void end_array() override;
  void key(std::string_view k) override;
  void string(std::string_view v) override;
  void signed_integer(int64_t v) override;
  void unsigned_integer(uint64_t v) override;
  void boolean(bool v) override;
  void null() override;

  // The first failure (a string not valid UTF-8 under BadUtf8::fail), in nlohmann's words;
  // once failed, later events write nothing.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  void before_value();
  void open(char c, bool array);
  void close(char c);
  void newline_indent(int depth);
  void escaped(std::string_view s);

  std::string& out_;
  Layout layout_;
  BadUtf8 bad_;
  int depth_ = 0;
  uint64_t is_array_ = 0;   // bit d: the container at depth d+1 is an array
  uint64_t has_items_ = 0;  // bit d: the container at depth d+1 has a member or element
  std::optional<std::string> failure_;
};

// Builds the tree nlohmann's assignments would build (members in the order written).
class TreeEmitter final : public Emitter {
 public:
  void begin_object() override { open(Json::object()); }
  void end_object() override { stack_.pop_back(); }
  void begin_array() override { open(Json::array()); }
  void end_array() override { stack_.pop_back(); }
  void key(std::string_view k) override { key_.assign(k); }
  void string(std::string_view v) override { put(Json(std::string(v))); }
  void signed_integer(int64_t v) override { put(Json(v)); }
  void unsigned_integer(uint64_t v) override { put(Json(v)); }
  void boolean(bool v) override { put(Json(v)); }
  void null() override { put(Json(nullptr)); }

  Json take() { return std::move(root_); }

 private:
  Json& put(Json v);
  void open(Json v) { stack_.push_back(&put(std::move(v))); }

  Json root_;
  std::vector<Json*> stack_;
  std::string key_;
};

// The text of what `write(Emitter&)` emits; the failure is "serialize JSON: " and nlohmann's
// message, as dump_compact's.
template <typename F>
Result<std::string> to_text(F&& write, Layout layout = Layout::compact,
                            BadUtf8 bad = BadUtf8::fail) {
  std::string out;
  TextEmitter e(out, layout, bad);
  write(static_cast<Emitter&>(e));
  if (e.failure()) return fail("serialize JSON: {}", *e.failure());
  return out;
}

// The tree of what `write(Emitter&)` emits.
template <typename F>
Json to_tree(F&& write) {
  TreeEmitter e;
  write(static_cast<Emitter&>(e));
  return e.take();
}

}  // namespace ostrem_platform::json
