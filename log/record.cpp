/*
 * Computes the hash chain, formats record lines and checkpoints, and locates and reads the files
 * that lie beside the active log. A walk starts from chain_start, and chain turns the previous
 * hash, the seq and the event bytes into the next hash. record_line writes the event bytes
 * unchanged, so a line verifies only if chain was given the same bytes. Base and archive paths
 * derive from the active path alone, and load_base and visit_archives check names and file types
 * before they use what the directory holds.
 */
#include "log/record.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "core/crypto.hpp"
#include "log/record_view.hpp"
#include "platform/file.hpp"
#include "platform/hex.hpp"
#include "platform/text.hpp"

namespace ostrem_log {

namespace fs = std::filesystem;
using ostrem_platform::fail;

// SHA-256 of "ostrem event log: genesis v1".
const Hash32 GENESIS = {0xc4, 0xf7, 0xda, 0x29, 0x57, 0x3a, 0xc6, 0x36, 0x79, 0xca, 0xf1,
                        0x55, 0x35, 0x91, 0x90, 0xda, 0xe2, 0x8c, 0x43, 0xb0, 0x8e, 0xdb,
                        0x03, 0x8d, 0xda, 0x08, 0xd8, 0x79, 0x6d, 0xd0, 0x79, 0x5b};

namespace {

// One SHA-256 context per thread, made at its first use, over the method fetched once for the
// process (no lookup per thread or per record): the chain hashes one short message per record,
// and a fresh context would cost as much as hashing the record. A context OpenSSL could not
// allocate is asked for again at the next use.
class ChainHasher {
 public:
  std::optional<Hash32> hash(const uint8_t (&head)[40], std::string_view event) {
    const EVP_MD* md = ostrem_core::crypto::sha256_method();
    if (!ctx_) ctx_.reset(EVP_MD_CTX_new());
    if (!md || !ctx_) return std::nullopt;
    Hash32 out{};
    unsigned len = 0;
    // The init call resets the context, so nothing left by an earlier message, even one that
    // failed halfway, enters this hash. An empty event skips its update because an empty view may
    // carry a null pointer.
    if (EVP_DigestInit_ex2(ctx_.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx_.get(), head, sizeof head) != 1 ||
        (!event.empty() && EVP_DigestUpdate(ctx_.get(), event.data(), event.size()) != 1) ||
        EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1)
      return std::nullopt;
    OSTREM_CHECK(len == out.size());
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_{nullptr, EVP_MD_CTX_free};
};

}  // namespace

std::optional<Hash32> chain(const Hash32& prev, uint64_t seq, std::string_view event) {
  uint8_t head[40];
  std::memcpy(head, prev.data(), 32);
  // Shifts give little-endian order on every host: seq 258 becomes 02 01 followed by six zero
  // bytes. The header always takes 40 bytes, so the event starts at a fixed offset in the hashed
  // message.
  for (int i = 0; i < 8; ++i) head[32 + i] = static_cast<uint8_t>(seq >> (8 * i));
  // Each thread has its own hasher, since a digest context cannot be shared by concurrent calls.
  thread_local ChainHasher hasher;
  return hasher.hash(head, event);
}

Result<Hash32> hex32(std::string_view text) {
  Hash32 out{};
  if (text.size() == 64) {
    int bad = 0;
    for (size_t i = 0; i < 32; ++i) {
      const int hi = kHexValue[static_cast<uint8_t>(text[2 * i])];
      const int lo = kHexValue[static_cast<uint8_t>(text[2 * i + 1])];
      // A negative table value marks a character that is no digit. The OR keeps the sign bit once
      // it is set, so one test after the loop covers all 64 characters. For good digits such as
      // "9f" the byte is 9 << 4 | 15 = 159.
      bad |= hi | lo;
      out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    if (bad >= 0) return out;
  }
  // Reached with another length or a bad digit; the general decoder supplies the cause for the
  // error text.
  auto bytes = ostrem_platform::hex_decode(text);
  if (!bytes) return fail(Error(bytes.error()).context("bad hex"));
  // An even length decodes but yields the wrong size: 62 digits give 31 bytes.
  if (bytes->size() != 32) return fail("expected 32 bytes");
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

std::string hex_lower(const Hash32& h) { return ostrem_platform::hex_encode(h); }

Result<ChainState> Checkpoint::start() const {
  auto h = hex32(head);
  if (!h) return fail(std::move(h.error()).context("checkpoint head"));
  return ChainState{*h, seq};
}

Result<ChainState> chain_start(const std::optional<Checkpoint>& base) {
  if (!base) return ChainState{GENESIS, 0};
  return base->start();
}

namespace {

// The ordered type keeps the keys as inserted; the plain json type would sort them to head,
// pruned_at, seq and change the bytes of the base file and of the hashed checkpoint event.
nlohmann::ordered_json checkpoint_value(const Checkpoint& c) {
  nlohmann::ordered_json j;
  j["seq"] = c.seq;
  j["head"] = c.head;
  j["pruned_at"] = c.pruned_at;
  return j;
}

std::string dump_compact(const nlohmann::ordered_json& j) {
  // Replacing invalid UTF-8 instead of throwing: writing a checkpoint cannot fail.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string checkpoint_json(const Checkpoint& c) { return dump_compact(checkpoint_value(c)); }

std::string checkpoint_event_json(const Checkpoint& c) {
  nlohmann::ordered_json j;
  j["checkpoint"] = checkpoint_value(c);
  return dump_compact(j);
}

std::string record_line(uint64_t seq, const Hash32& prev, const Hash32& hash,
                        std::string_view event) {
  std::string line;
  // The text around the event takes 166 bytes plus the digits of seq, so this avoids a second
  // allocation up to 14 digits; a longer seq only makes the string grow.
  line.reserve(event.size() + 180);
  line += "{\"seq\":";
  char digits[24];
  // Cannot fail: a 64-bit number has at most 20 digits.
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, seq);
  (void)ec;
  line.append(digits, end);
  line += ",\"prev\":\"";
  line += hex_lower(prev);
  line += "\",\"hash\":\"";
  line += hex_lower(hash);
  line += "\",\"event\":";
  // Must be the bytes that were given to chain, and must hold no line feed, since readers split
  // the file into records there.
  line += event;
  line += "}\n";
  return line;
}

fs::path base_path(const fs::path& active) {
  fs::path p = active;
  p.replace_extension("base.json");
  return p;
}

fs::path temp_base_path(const fs::path& active) {
  fs::path p = base_path(active);
  // Only the last extension is replaced, so "events.base.json" becomes "events.base.json.tmp".
  p.replace_extension("json.tmp");
  return p;
}

fs::path log_dir(const fs::path& active) {
  fs::path dir = active.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

namespace {

Result<std::string> utf8_file_name(const fs::path& active) {
  std::string name = active.filename().string();
  if (name.empty() || !ostrem_platform::is_valid_utf8(name))
    return fail("active log path has no UTF-8 file name");
  return name;
}

}  // namespace

Result<fs::path> archive_path(const fs::path& active, uint64_t n) {
  auto name = utf8_file_name(active);
  if (!name) return fail(std::move(name.error()));
  // Twenty digits hold any 64-bit n, so names sort as text in the order of their numbers. For n =
  // 7 the suffix is 00000000000000000007.
  return active.parent_path() / fmt::format("{}.{:020}", *name, n);
}

Result<std::optional<Checkpoint>> load_base(const fs::path& active) {
  fs::path base = base_path(active);
  struct stat st;
  // lstat looks at the link itself, so a symbolic link in place of the base file fails the
  // regular-file test below.
  if (::lstat(base.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<Checkpoint>();
    return fail(Error::last_os().context(fmt::format("stat {}", base.string())));
  }
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kBaseCap)
    return fail("{} is not a checkpoint file (tampered)", base.string());
  // The path may have changed since lstat: O_NOFOLLOW refuses a link put there meanwhile, and
  // O_NONBLOCK keeps the open from waiting on a FIFO. The type is then checked again on the
  // descriptor, which can no longer be swapped.
  auto fd = ostrem_platform::open_fd(base.string(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return fail(std::move(fd.error()));
  struct stat opened;
  if (::fstat(fd->get(), &opened) != 0) return fail(Error::last_os());
  if (!S_ISREG(opened.st_mode))
    return fail("{} is not a checkpoint file (tampered)", base.string());
  auto bytes = ostrem_platform::read_all(fd->get(), kBaseCap);
  if (!bytes) {
    if (bytes.error().os_code() == 0)  // grew past the cap after the status was taken
      return fail("{} is not a checkpoint file (tampered)", base.string());
    return fail(std::move(bytes.error()));
  }
  auto c = parse_checkpoint(*bytes);
  if (!c) return fail(std::move(c.error()).context(fmt::format("{} is corrupt (tampered)", base.string())));
  // Checked here so that start() succeeds on every checkpoint this returns.
  if (auto h = hex32(c->head); !h) return fail(std::move(h.error()).context("checkpoint head"));
  return std::optional<Checkpoint>(std::move(*c));
}

namespace {
std::atomic<uint64_t> DIRECTORY_READS{0};
}  // namespace

uint64_t testing::directory_reads() { return DIRECTORY_READS.load(); }

Result<void> visit_archives(const fs::path& active, const ArchiveVisit& visit) {
  DIRECTORY_READS.fetch_add(1, std::memory_order_relaxed);
  auto name = utf8_file_name(active);
  if (!name) return fail(std::move(name.error()));
  const std::string prefix = *name + ".";
  const fs::path dir = log_dir(active);

  auto dfd = ostrem_platform::open_fd(dir.string(), O_RDONLY | O_DIRECTORY);
  if (!dfd) {
    if (dfd.error().os_code() == ENOENT) return {};
    return fail(std::move(dfd.error()).context(fmt::format("read dir {}", dir.string())));
  }
  DIR* d = ::fdopendir(dfd->get());
  if (d == nullptr)
    return fail(Error::last_os().context(fmt::format("read dir {}", dir.string())));
  // On success the stream owns the descriptor, and closedir closes it; without the release it
  // would be closed twice. When fdopendir fails, dfd still owns it and closes it on return.
  dfd->release();
  std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);

  for (;;) {
    // readdir returns null both at the end and on error; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return fail(Error::last_os());
      return {};
    }
    std::string_view entry(e->d_name);
    // The size test drops a name that ends right after the dot, which the digit test would let
    // pass because all_of is true for an empty range.
    if (entry.size() <= prefix.size() || !entry.starts_with(prefix)) continue;
    if (!ostrem_platform::is_valid_utf8(entry)) continue;
    std::string_view digits = entry.substr(prefix.size());
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    bool regular = false;
    switch (e->d_type) {
      case DT_REG:
        regular = true;
        break;
      case DT_FIFO:
      case DT_CHR:
      case DT_DIR:
      case DT_BLK:
      case DT_LNK:
      case DT_SOCK:
        break;
      // Some file systems do not report the type in the entry, so it is asked for here, without
      // following links. A failed call counts as not regular.
      default: {
        struct stat st;
        regular = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                  S_ISREG(st.st_mode);
      }
    }
    if (!regular) continue;
    uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // Digits beyond 64 bits, such as twenty nines, are skipped. Leading zeros are not required, so
    // suffixes "7" and "007" both give n = 7.
    if (ec != std::errc() || ptr != digits.data() + digits.size()) continue;
    // The name points into the entry readdir returned, which the next readdir may overwrite; a
    // visitor that keeps it must copy it, as archives does.
    if (!visit(ArchiveEntry{n, entry, ::dirfd(d)})) return {};
  }
}

Result<std::vector<Archive>> archives(const fs::path& active) {
  std::vector<Archive> out;
  // The parent as given, not log_dir: for a bare "events.log" the paths come out without "./", in
  // the form archive_path returns.
  const fs::path parent = active.parent_path();
  auto listed = visit_archives(active, [&](const ArchiveEntry& a) {
    out.push_back({a.n, parent / a.name});
    return true;
  });
  if (!listed) return fail(std::move(listed.error()));
  // Stable, so archives with equal n stay in the order the directory gave them.
  std::stable_sort(out.begin(), out.end(),
                   [](const Archive& a, const Archive& b) { return a.n < b.n; });
  return out;
}

}  // namespace ostrem_log
