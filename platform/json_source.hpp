#pragma once
// RapidJSON input stream over memory, for readers that drive RapidJSON's SAX reader directly.

#include <cstddef>
#include <string_view>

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

}  // namespace ostrem_platform::json
