/*
 * Computes a file's plain SHA-256 together with its SHA-256 and SHA-1 Authenticode digests, and
 * walks directories to find PE files by plain hash. `digests` reads the head, lets `pe_layout`
 * turn it into byte ranges to leave out, hashes the header page from that same buffer, then
 * rewinds and streams the file through `Pass`. The ranges must stay in ascending order, because
 * both hashing loops only move forward. `resolve` works off a stack of paths and sends each
 * regular file it reaches through `digest_path`, which gives nothing on failure so that the walk
 * goes on.
 */
#include "ident/authenticode.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <openssl/evp.h>

#include "ident/pe_header.hpp"
#include "platform/fd.hpp"
#include "platform/file.hpp"

namespace ostrem_ident::authenticode {
namespace {

using pe_header::le32;

// One OpenSSL digest context.
class Md {
 public:
  explicit Md(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) {
    OSTREM_CHECK(ctx_ != nullptr);
    OSTREM_CHECK(EVP_DigestInit_ex(ctx_, md, nullptr) == 1);
  }
  ~Md() { EVP_MD_CTX_free(ctx_); }
  Md(const Md&) = delete;
  Md& operator=(const Md&) = delete;
  void update(const uint8_t* p, size_t n) {
    // An empty span may carry a null pointer and a padding may be 0 bytes long, so n == 0 does not
    // reach OpenSSL.
    if (n) OSTREM_CHECK(EVP_DigestUpdate(ctx_, p, n) == 1);
  }
  template <size_t N>
  std::array<uint8_t, N> finish() {
    std::array<uint8_t, N> out{};
    unsigned len = 0;
    OSTREM_CHECK(EVP_DigestFinal_ex(ctx_, out.data(), &len) == 1 && len == N);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

constexpr uint8_t ZEROS[4096] = {};

// Reads up to `n` bytes, retrying on EINTR; 0 at end of file.
Result<size_t> read_some(int fd, uint8_t* p, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd, p, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return std::unexpected(ostrem_platform::Error::last_os());
  }
}

// Fills `p` with up to `n` bytes, as far as the file allows.
Result<size_t> read_full(int fd, uint8_t* p, size_t n) {
  size_t have = 0;
  while (have < n) {
    auto got = read_some(fd, p + have, n - have);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    have += *got;
  }
  return have;
}

}  // namespace

std::optional<PeLayout> pe_layout(std::span<const uint8_t> head, uint64_t length) {
  const uint64_t h = head.size();
  const auto header = pe_header::locate(head);
  if (!header) return std::nullopt;
  const uint64_t e = header->e;
  PeLayout out;
  out.excluded.push_back({e + 88, e + 92});
  if (header->count > 4) {
    const uint64_t dirs = header->dirs;
    if (dirs + 40 > h) return std::nullopt;
    const uint64_t va = le32(head, dirs + 32);
    const uint64_t size = le32(head, dirs + 36);
    out.excluded.push_back({dirs + 32, dirs + 40});
    // Both values are 32-bit but summed in 64 bits: va 0x300 with size 0xFFFFFF00 gives
    // 0x100000200, which fails the length test instead of wrapping to 0x200. The lower bound keeps
    // the table behind the directory entry, so `excluded` stays ascending and without overlaps.
    if (size != 0 && va >= dirs + 40 && va + size <= length) {
      out.excluded.push_back({va, va + size});
      out.table_excluded = true;
    }
  }
  if (e + 88 <= h) {
    const uint64_t s = le32(head, e + 84);
    if (s <= 4096 && s <= h) out.page_bytes = static_cast<uint32_t>(s);
  }
  return out;
}

void page_hashes(std::span<const uint8_t> head, const PeLayout& layout, Authenticode& out) {
  if (!layout.page_bytes) return;
  const uint64_t s = *layout.page_bytes;
  OSTREM_CHECK(s <= head.size());
  Md sha256(EVP_sha256());
  Md sha1(EVP_sha1());
  uint64_t pos = 0;
  // Hashes from `pos` up to `to`, capped at S, and leaves it to the loop to move `pos` past a
  // range. With e = 128, S = 1024 and the security entry at 296 it hashes [0, 216), [220, 296) and
  // [304, 1024); 3072 zeros follow.
  auto take = [&](uint64_t to) {
    to = std::min(to, s);
    if (to > pos) {
      sha256.update(head.data() + pos, to - pos);
      sha1.update(head.data() + pos, to - pos);
    }
  };
  // Only the checksum and the security entry are left out; the certificate table lies beyond.
  for (size_t i = 0; i < layout.excluded.size() && i < 2; ++i) {
    const Range& r = layout.excluded[i];
    take(r.begin);
    pos = std::max(pos, std::min(r.end, s));
  }
  take(s);
  sha256.update(ZEROS, 4096 - s);
  sha1.update(ZEROS, 4096 - s);
  out.page_hashes = true;
  out.page_sha256 = sha256.finish<32>();
  out.page_sha1 = sha1.finish<20>();
}

struct Pass::Impl {
  Md plain{EVP_sha256()};
  std::optional<PeLayout> layout;
  // Filled only when there is a layout. `Md` can be neither copied nor moved, so the constructor
  // builds both in place with emplace.
  std::optional<Md> sha256;
  std::optional<Md> sha1;
  uint64_t offset = 0;

  void auth(const uint8_t* p, uint64_t from, uint64_t to) {
    if (to <= from) return;
    sha256->update(p + (from - offset), to - from);
    sha1->update(p + (from - offset), to - from);
  }
};

Pass::Pass(const std::optional<PeLayout>& layout) : impl_(std::make_unique<Impl>()) {
  impl_->layout = layout;
  if (layout) {
    impl_->sha256.emplace(EVP_sha256());
    impl_->sha1.emplace(EVP_sha1());
  }
}
Pass::~Pass() = default;

void Pass::feed(std::span<const uint8_t> bytes) {
  Impl& m = *impl_;
  m.plain.update(bytes.data(), bytes.size());
  if (m.layout) {
    const uint64_t end = m.offset + bytes.size();
    uint64_t pos = m.offset;
    for (const Range& r : m.layout->excluded) {
      // A range may have ended in an earlier chunk, start in a later one or span several. `pos`
      // stops at the chunk's end, so a range that is still open makes the last `auth` call empty,
      // and the next chunk meets the same range again.
      if (r.end <= pos) continue;
      if (r.begin >= end) break;
      m.auth(bytes.data(), pos, r.begin);
      pos = std::max(pos, std::min(r.end, end));
    }
    m.auth(bytes.data(), pos, end);
  }
  m.offset += bytes.size();
}

Digest32 Pass::finish(Authenticode& out) {
  Impl& m = *impl_;
  if (m.layout) {
    if (!m.layout->table_excluded) {
      // `offset` is now the whole length fed: 1001 % 8 is 1, so 7 zeros follow, while 1024 needs
      // none.
      const uint64_t pad = (8 - m.offset % 8) % 8;
      m.sha256->update(ZEROS, pad);
      m.sha1->update(ZEROS, pad);
    }
    out.sha256 = m.sha256->finish<32>();
    out.sha1 = m.sha1->finish<20>();
  }
  return m.plain.finish<32>();
}

Result<FileDigests> digests(int fd) {
  std::vector<uint8_t> buf(HEAD_BYTES);
  auto head_len = read_full(fd, buf.data(), buf.size());
  if (!head_len) return std::unexpected(head_len.error());
  const off_t length = ::lseek(fd, 0, SEEK_END);
  if (length < 0) return std::unexpected(ostrem_platform::Error::last_os());
  const std::span<const uint8_t> head(buf.data(), *head_len);

  const auto layout = pe_layout(head, static_cast<uint64_t>(length));
  Authenticode record;
  // Must run before the streaming loop, which reuses `buf` and overwrites the bytes that `head`
  // points to.
  if (layout) page_hashes(head, *layout, record);

  if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(ostrem_platform::Error::last_os());
  Pass pass(layout);
  for (;;) {
    auto got = read_some(fd, buf.data(), buf.size());
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    pass.feed({buf.data(), *got});
  }
  FileDigests out;
  out.sha256 = pass.finish(record);
  if (layout) out.authenticode = record;
  return out;
}

namespace {

// Digests of a regular file, or nothing. Opened without following a link and without blocking,
// then checked again: the path may have been swapped for a pipe or device since it was listed.
std::optional<FileDigests> digest_path(const std::string& path) {
  auto fd = ostrem_platform::open_fd(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!fd) return std::nullopt;
  struct stat st;
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto d = digests(fd->get());
  if (!d) return std::nullopt;
  return std::move(*d);
}

// Pushes the entries of a directory in listing order; a listing that fails midway keeps what
// was read.
void push_entries(const std::string& dir, std::vector<std::string>& stack) {
  auto fd = ostrem_platform::open_fd(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return;
  // On success the stream owns the descriptor and closedir closes it, hence the release below; on
  // failure `fd` still owns it.
  DIR* d = ::fdopendir(fd->get());
  if (!d) return;
  fd->release();
  const std::string prefix = dir.ends_with('/') ? dir : dir + "/";
  while (const dirent* ent = ::readdir(d)) {
    if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
    stack.push_back(prefix + ent->d_name);
  }
  ::closedir(d);
}

}  // namespace

Resolution resolve(const std::vector<std::string>& paths, const std::set<Digest32>& wanted,
                   uint64_t budget) {
  Resolution found;
  std::vector<std::string> stack(paths.begin(), paths.end());
  uint64_t opened = 0;
  while (!stack.empty()) {
    // `found` holds only wanted hashes, so equal sizes mean that all are resolved, and an empty
    // `wanted` stops at once. A wanted hash of a non-PE file is never stored, so it keeps the
    // search going until the paths or the budget run out.
    if (found.size() >= wanted.size() || opened >= budget) break;
    const std::string path = std::move(stack.back());
    stack.pop_back();
    // c_str() would end at the NUL and name a different file.
    if (path.find('\0') != std::string::npos) continue;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      push_entries(path, stack);
    } else if (S_ISREG(st.st_mode)) {
      // Counted before the open, so a file that cannot be read uses budget too.
      ++opened;
      auto d = digest_path(path);
      if (d && d->authenticode && wanted.contains(d->sha256)) found[d->sha256] = *d->authenticode;
    }
  }
  return found;
}

}  // namespace ostrem_ident::authenticode
