/*
 * Shared pieces for decoding CBOR records: error wording, text repair, the check for required
 * fields, and bytes that may also arrive as an array of small integers. Both array readers take
 * the same path: peek at the kind, enter the array, alternate more() and read_int() until more()
 * gives false, then leave(). An error returns at once without leave().
 */
#include "core/cbor_record.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/text.hpp"

namespace ostrem_core::cbor_record {

std::string one_of(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// Each byte that starts no valid character becomes one U+FFFD and decoding resumes at the next
// byte, so "a\xFF\xFEb" gives two marks between the letters.
std::string lossy_text(std::string_view bytes) {
  std::string out;
  while (!bytes.empty()) {
    if (auto c = ostrem_platform::utf8_next(bytes)) {
      out.append(bytes.substr(0, c->len));
      bytes.remove_prefix(c->len);
    } else {
      out += "\xEF\xBF\xBD";
      bytes.remove_prefix(1);
    }
  }
  return out;
}

// `seen` and `names` share one numbering, and each index in `required` must lie within both. The
// first missing field in the order of `required` is reported.
Result<void> require(const std::bitset<kMaxFields>& seen, std::span<const std::string_view> names,
                     std::span<const size_t> required) {
  for (size_t i : required) {
    if (!seen[i]) return ostrem_platform::fail("missing field `{}`", names[i]);
  }
  return {};
}

template <size_t N>
Result<std::array<uint8_t, N>> read_byte_array(cbor::Reader& r, bool bytes_prefix) {
  std::array<uint8_t, N> out{};
  const std::string expectation = fmt::format("an array of length {}", N);
  auto kind = r.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (bytes_prefix && *kind == cbor::Kind::Bytes) {
    auto b = r.read_bytes();
    if (!b) return std::unexpected(std::move(b.error()));
    // With N = 8, seven bytes fail, while ten are accepted and the first eight taken. The array
    // form below demands exactly N.
    if (b->size() < N) {
      return ostrem_platform::fail("invalid length {}, expected {}", b->size(), expectation);
    }
    std::copy_n(b->begin(), N, out.begin());
    return out;
  }
  if (auto a = r.enter_array(expectation); !a) return std::unexpected(std::move(a.error()));
  size_t count = 0;
  while (true) {
    auto more = r.more();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    // Checked before the next value is read, so `out` is never written past its end. The reported
    // length is N + 1 however many elements follow.
    if (count == N) {
      return ostrem_platform::fail("invalid length {}, expected {}", count + 1, expectation);
    }
    auto v = r.read_int<uint8_t>();
    if (!v) return std::unexpected(std::move(v.error()));
    out[count++] = *v;
  }
  if (count != N)
    return ostrem_platform::fail("invalid length {}, expected {}", count, expectation);
  if (auto l = r.leave(); !l) return std::unexpected(std::move(l.error()));
  return out;
}

// The template's body is in this source file, so other files can link against just the lengths
// instantiated here.
template Result<std::array<uint8_t, 8>> read_byte_array<8>(cbor::Reader&, bool);
template Result<std::array<uint8_t, 32>> read_byte_array<32>(cbor::Reader&, bool);

Result<std::vector<uint8_t>> read_bytes_or_array(cbor::Reader& r) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != cbor::Kind::Array) return r.read_bytes();
  if (auto a = r.enter_array("bytes"); !a) return std::unexpected(std::move(a.error()));
  std::vector<uint8_t> out;
  while (true) {
    auto more = r.more();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto v = r.read_int<uint8_t>();
    if (!v) return std::unexpected(std::move(v.error()));
    // Grows with the elements actually read, so memory does not depend on a length the input
    // merely declares.
    out.push_back(*v);
  }
  if (auto l = r.leave(); !l) return std::unexpected(std::move(l.error()));
  return out;
}

}  // namespace ostrem_core::cbor_record
