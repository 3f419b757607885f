// Raw JSON layer: parsing any bytes, validated or not, and walking the tree never crashes;
// every node's span lies inside the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/json.hpp"

using namespace ostrem_platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool validate : {true, false}) {
    auto doc = json::parse(text, json::ParseOptions{.validate_utf8 = validate, .max_depth = 64});
    if (!doc) continue;
    std::vector<json::Node> todo{doc->root()};
    while (!todo.empty()) {
      json::Node n = todo.back();
      todo.pop_back();
      if (n.begin() > n.end() || n.end() > size) __builtin_trap();
      (void)n.raw();
      (void)n.error("x");
      (void)json::read_int<int32_t>(n);
      (void)json::read_string(n);
      for (auto c : n.children()) todo.push_back(c);
    }
  }
  return 0;
}
