#pragma once
// Authenticode digests of PE files, and the bounded search that finds the file behind a plain
// SHA-256. The Authenticode digest hashes the file without its checksum field, its certificate
// table directory entry and the certificate table itself; the page hashes cover the first page
// (the headers) the same way. One pass over the file feeds the plain SHA-256 and both
// Authenticode digests together, in 64 KiB reads. Single-threaded; no state between calls.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace ostrem_ident::authenticode {

using ostrem_platform::Result;
using Digest32 = std::array<uint8_t, 32>;
using Digest20 = std::array<uint8_t, 20>;

// The digests of one PE file.
struct Authenticode {
  bool page_hashes = false;
  // First-page digests; meaningful only when page_hashes is set (zero otherwise).
  Digest32 page_sha256{};
  Digest20 page_sha1{};
  Digest32 sha256{};
  Digest20 sha1{};

  bool operator==(const Authenticode&) const = default;
};

// Bytes read from the start of a file to recognise a PE and find its excluded ranges; also the
// size of each read of the full pass.
inline constexpr size_t HEAD_BYTES = 65536;
// Regular files a search opens at most.
inline constexpr uint64_t FILE_BUDGET = 200000;

// A half-open byte range [begin, end) of a file.
struct Range {
  uint64_t begin = 0;
  uint64_t end = 0;
  bool operator==(const Range&) const = default;
};

// What the head of a PE file tells: the excluded ranges in ascending order (the checksum
// field, the security directory entry when there are at least five data directories, the
// certificate table when it lies wholly inside the file after the directory table), and the
// size of the headers when they qualify for page hashes.
struct PeLayout {
  std::vector<Range> excluded;
  bool table_excluded = false;
  // SizeOfHeaders when it is at most 4096 and within the head.
  std::optional<uint32_t> page_bytes;

  bool operator==(const PeLayout&) const = default;
};

// Recognises a PE image in `head` (the first min(64 KiB, length) bytes of a file of `length`
// bytes): nothing for anything else, a truncated or damaged header included. All offsets are
// computed in 64 bits.
std::optional<PeLayout> pe_layout(std::span<const uint8_t> head, uint64_t length);

// Page hashes of the headers: SHA-256 and SHA-1 of head[0, S) without the checksum and the
// security entry, then 4096 - S zero bytes. `head` must hold the S bytes.
void page_hashes(std::span<const uint8_t> head, const PeLayout& layout, Authenticode& out);

// The streaming part: fed the file's bytes in order (any chunking), it gives the plain SHA-256
// and, with a layout, the Authenticode digests of the bytes outside the excluded ranges, with
// (-L) mod 8 zero bytes appended when the certificate table is not excluded.
class Pass {
 public:
  explicit Pass(const std::optional<PeLayout>& layout);
  ~Pass();
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;
  void feed(std::span<const uint8_t> bytes);
  // Ends the pass and gives the plain SHA-256; with a layout, stores the Authenticode digests
  // into `out` (its page fields are left as they are).
  Digest32 finish(Authenticode& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The digests of one file.
struct FileDigests {
  Digest32 sha256{};
  // Set only for a PE file.
  std::optional<Authenticode> authenticode;
};

// Digests of an open, readable file: reads the head, seeks to the end for the length, seeks
// back and streams the whole file once. A read interrupted by a signal is retried; any other
// read or seek error is the result.
Result<FileDigests> digests(int fd);

// Map from a file's plain SHA-256 to its Authenticode record.
using Resolution = std::map<Digest32, Authenticode>;

// Walks `paths` (the last one first, depth-first, symbolic links never followed) and digests
// regular files until every wanted hash is resolved or `budget` files were opened. Only PE
// files whose plain SHA-256 is wanted enter the map. Never fails: what cannot be read is
// skipped.
Resolution resolve(const std::vector<std::string>& paths, const std::set<Digest32>& wanted,
                   uint64_t budget = FILE_BUDGET);

}  // namespace ostrem_ident::authenticode
