#pragma once
// The short name of an integer type as reader errors show it ("u16", "i32").

#include <cstdint>
#include <string_view>
#include <type_traits>

namespace ostrem_platform {

template <typename T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, int64_t>) return "i64";
  else static_assert(!sizeof(T), "unsupported integer type");
}

}  // namespace ostrem_platform
