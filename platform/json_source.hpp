#pragma once
// RapidJSON input stream over memory and the reader type, for readers that drive RapidJSON's
// SAX reader directly.

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

#include <rapidjson/encodings.h>
#include <rapidjson/reader.h>

namespace ostrem_platform::json {

// Reports NUL at the end (RapidJSON's end marker); an embedded NUL stops the parse, which the
// callers' trailing-text checks then refuse. Tell() is the byte offset into the input.
struct MemSource {
  using Ch = char;
  const char* begin;
  const char* p;
  const char* end;

  explicit MemSource(std::string_view s) : begin(s.data()), p(s.data()), end(s.data() + s.size()) {}
  char Peek() const { return p < end ? *p : '\0'; }
  char Take() { return p < end ? *p++ : '\0'; }
  size_t Tell() const { return static_cast<size_t>(p - begin); }
  char* PutBegin() { return nullptr; }
  void Put(char) {}
  void Flush() {}
  size_t PutEnd(char*) { return 0; }
};

// Selects the parse stack below for a reader: `GenericReader<E, E, ParseStackTag>`.
struct ParseStackTag : rapidjson::CrtAllocator {};

// The SAX reader every strict reader uses (UTF-8 in and out).
using Reader = rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, ParseStackTag>;

}  // namespace ostrem_platform::json

namespace rapidjson::internal {

// The reader's parse stack (decoded strings, the iterative parser's container counts). The
// library's own stack adds to a null pointer on its first push, which is undefined behaviour;
// this one holds its capacity from the start and keeps it between parses. Pointers it returns
// stay valid until the next push, as the reader expects.
template <>
class Stack<ostrem_platform::json::ParseStackTag> {
 public:
  Stack(ostrem_platform::json::ParseStackTag*, size_t capacity)
      : bytes_(std::max<size_t>(capacity, 64)) {}

  void Clear() { top_ = 0; }

  template <typename T>
  T* Push(size_t count = 1) {
    const size_t need = top_ + sizeof(T) * count;
    if (need > bytes_.size()) bytes_.resize(std::max(need, bytes_.size() * 2));
    T* at = reinterpret_cast<T*>(bytes_.data() + top_);
    top_ = need;
    return at;
  }

  template <typename T>
  T* Pop(size_t count) {
    top_ -= sizeof(T) * count;
    return reinterpret_cast<T*>(bytes_.data() + top_);
  }

  template <typename T>
  T* Top() {
    return reinterpret_cast<T*>(bytes_.data() + top_ - sizeof(T));
  }

 private:
  std::vector<char> bytes_;
  size_t top_ = 0;
};

}  // namespace rapidjson::internal
