/*
 * Reads a file once for its leading bytes and once for its SHA-256, then looks for the publisher
 * the file claims. The path-based entry points all end in after_status_until, which opens the
 * path, has inner_until check and hash the descriptor, and picks the publisher lookup from the
 * kind found. The file's status has to be taken before the open, because its size limits the
 * hashing and its device and inode must match the descriptor. One deadline, computed when an entry
 * point starts, is handed down so that hashing and publisher lookup share it. Stops, timeouts and
 * changed files travel as fixed messages in the error chain, which the predicates search for.
 */
#include "ident/publisher.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "core/crypto.hpp"
#include "platform/file.hpp"
#include "platform/text.hpp"

namespace ostrem_ident::publisher {

using ostrem_platform::Error;
using ostrem_platform::fail;

namespace {

constexpr size_t kHashChunk = 65536;

// A C string ends at the first NUL, so a system call would act on a shorter path than the caller
// gave. Paths are therefore checked before c_str() is used.
bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

Error nul_in_path() { return Error::os(EINVAL).context("path contains a NUL byte"); }

// Unicode White_Space.
bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Works on whole UTF-8 characters from both ends. Bytes that do not decode count as content and
// end the trimming on that side.
std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    auto c = ostrem_platform::utf8_next(s);
    if (!c || !is_white_space(c->cp)) break;
    s.remove_prefix(c->len);
  }
  while (!s.empty()) {
    // Step back to the start of the last character.
    size_t start = s.size() - 1;
    // Continuation bytes have the form 10xxxxxx and a character has at most four bytes. For a
    // trailing C2 A0, start moves from A0 back to C2, and the pair decodes as U+00A0.
    while (start > 0 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4)
      --start;
    auto c = ostrem_platform::utf8_next(s.substr(start));
    // The decoded character must reach the end exactly. In 20 80 the step back lands on the space,
    // whose length of 1 leaves the stray 80 uncovered; without this check that byte would be
    // removed as if it were the space.
    if (!c || start + c->len != s.size() || !is_white_space(c->cp)) break;
    s.remove_suffix(c->len);
  }
  return s;
}

// The returned views point into `text`, which must outlive them. Text ending in a newline yields a
// final empty line ("a\n" gives "a" and ""), and empty text yields one empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(pos));
      break;
    }
    std::string_view line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    pos = nl + 1;
  }
  return out;
}

// May return fewer bytes than asked for, and 0 means end of file, so callers that need a full
// buffer must loop. Only an interrupted read is repeated.
Result<size_t> read_retry(int fd, uint8_t* buf, size_t len) {
  for (;;) {
    ssize_t n = ::read(fd, buf, len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(Error::last_os());
  }
}

Result<void> seek_start(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return fail(Error::last_os());
  return {};
}

}  // namespace

std::string_view display_name(FileKind k) {
  switch (k) {
    case FileKind::Pe:
      return "Pe";
    case FileKind::Elf:
      return "Elf";
    case FileKind::MachO:
      return "MachO";
    case FileKind::MachOFat:
      return "MachOFat";
    case FileKind::Unknown:
      break;
  }
  return "Unknown";
}

std::string_view serialized_name(FileKind k) {
  switch (k) {
    case FileKind::Pe:
      return "pe";
    case FileKind::Elf:
      return "elf";
    case FileKind::MachO:
      return "macho";
    case FileKind::MachOFat:
      return "macho-fat";
    case FileKind::Unknown:
      break;
  }
  return "unknown";
}

FileKind kind_of(std::span<const uint8_t> head) {
  if (head.size() >= 2 && head[0] == 'M' && head[1] == 'Z') return FileKind::Pe;
  if (head.size() < 4) return FileKind::Unknown;
  // Composed in file order whatever the host's byte order, so 7F 45 4C 46 becomes 0x7F454C46. This
  // is why the Mach-O values below appear in both byte orders.
  uint32_t m = uint32_t{head[0]} << 24 | uint32_t{head[1]} << 16 | uint32_t{head[2]} << 8 | head[3];
  switch (m) {
    case 0x7F454C46:
      return FileKind::Elf;
    case 0xFEEDFACE:
    case 0xFEEDFACF:
    case 0xCEFAEDFE:
    case 0xCFFAEDFE:
      return FileKind::MachO;
    case 0xCAFEBABE:
      return FileKind::MachOFat;
    default:
      return FileKind::Unknown;
  }
}

namespace {

// Compares whole messages, so an error must carry the constant as a link of its own. Context added
// around it by a caller does not hide it.
bool names(const Error& e, std::string_view message) {
  for (const auto& m : e.chain())
    if (m == message) return true;
  return false;
}

Error stopped() { return Error(std::string(HASH_STOPPED)); }

bool stop_requested(const Control& control) {
  // Calling an empty std::function throws, so an unset callback is tested first and counts as no
  // stop.
  return control.stop_requested && control.stop_requested();
}

std::chrono::steady_clock::time_point mono_now(const Control& control) {
  return control.mono_now ? control.mono_now() : std::chrono::steady_clock::now();
}

// When hashing must end, if it must: the time limit from `start`, the latest time point when
// the sum would not fit.
std::optional<std::chrono::steady_clock::time_point> hash_deadline(
    const Control& control, std::chrono::steady_clock::time_point start) {
  using Tp = std::chrono::steady_clock::time_point;
  if (!control.time_limit) return std::nullopt;
  // A negative limit counts as zero, which puts the deadline at the start itself.
  const auto limit = std::chrono::duration_cast<Tp::duration>(
      std::max(std::chrono::nanoseconds::zero(), *control.time_limit));
  // Compared by subtraction, because computing start + limit first could overflow.
  if (start > Tp::max() - limit) return Tp::max();
  return start + limit;
}

// Reports the configured limit, not the time elapsed, cut to whole milliseconds: 800 ms less 1 ns
// reads as 799.
Error timed_out(uint64_t hashed, std::chrono::nanoseconds limit) {
  return Error::format("{} bytes hashed in {} ms", hashed,
                       std::chrono::duration_cast<std::chrono::milliseconds>(limit).count())
      .context(std::string(HASH_TIMED_OUT));
}

}  // namespace

bool changed_while_hashed(const Error& e) { return names(e, CHANGED_WHILE_HASHED); }

bool hash_stopped(const Error& e) { return names(e, HASH_STOPPED); }

bool hash_timed_out(const Error& e) { return names(e, HASH_TIMED_OUT); }

namespace {

bool past(const Control& control,
          const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  // Reaching the deadline exactly is still in time. With a 1200 ms limit and 400 ms per chunk, the
  // check after three chunks passes, a fourth is hashed, and the check at 1600 ms fails.
  return deadline && mono_now(control) > *deadline;
}

// `deadline` may be set only when control.time_limit is, since the timeout error dereferences the
// limit.
Result<Identity> inner_until(int fd, const Before& before, const Control& control,
                             std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (control.hooks.opened) control.hooks.opened(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(Error::last_os());
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (before.file && (before.file->dev != static_cast<uint64_t>(st.st_dev) ||
                      before.file->ino != static_cast<uint64_t>(st.st_ino)))
    return fail(Error("the file opened is not the one whose status was taken before")
                    .context(std::string(CHANGED_WHILE_HASHED)));
  // The size from before the open is all there is to hash: the descriptor's own status comes
  // after the open, which the file's owner can watch for and answer by extending the file (a
  // sparse extension costs them nothing), so that it would be read without end.
  const uint64_t bound = before.size;

  // The kind comes from the first bytes of the file, whatever the caller's position was.
  if (auto r = seek_start(fd); !r) return fail(r.error());
  std::array<uint8_t, 8> head{};
  // A bound of 0 reads nothing here, which makes the kind Unknown.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(head.size(), bound));
  size_t got = 0;
  // A single read may return less than the bytes wanted, so this repeats until they are there or
  // the file ends.
  while (got < want) {
    auto n = read_retry(fd, head.data() + got, want - got);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  Identity id;
  // Only the bytes read are passed on, so the zero filling of `head` never takes part in the
  // match.
  id.kind = kind_of(std::span(head).first(got));
  // The digest covers the leading bytes too, so the position goes back to 0 before hashing.
  if (auto r = seek_start(fd); !r) return fail(r.error());

  ostrem_core::crypto::Sha256 hash;
  std::vector<uint8_t> buf(kHashChunk);
  uint64_t size = 0;
  while (size < bound) {
    // Asked before the deadline, so a stop is the error reported when both apply.
    if (stop_requested(control)) return fail(stopped());
    // However large the file, the caller waits no longer than its limit and one chunk.
    if (past(control, deadline)) return fail(timed_out(size, *control.time_limit));
    // The last read is cut to what the bound leaves: 70000 bytes are read as 65536 and then 4464.
    const auto len = static_cast<size_t>(std::min<uint64_t>(buf.size(), bound - size));
    auto n = read_retry(fd, buf.data(), len);
    if (!n) return fail(n.error());
    // A file that ends before the bound is not an error. The digest and size then describe the
    // bytes found, and the growth check below is skipped.
    if (*n == 0) break;
    hash.update(std::span(buf).first(*n));
    size += *n;
    if (control.hooks.chunk_hashed) control.hooks.chunk_hashed(size);
  }
  if (size == bound) {
    // One byte past the size from before the open is the proof that the file grew meanwhile.
    auto more = read_retry(fd, buf.data(), 1);
    if (!more) return fail(more.error());
    if (*more != 0)
      return fail(Error::format("it holds more than the {} bytes it had when it was opened", bound)
                      .context(std::string(CHANGED_WHILE_HASHED)));
  }
  id.sha256 = hash.finish();
  id.size = size;
  return id;
}

Result<Identity> after_status_until(const std::string& path, const Before& before,
                                    const std::string& codesign_program, const Control& control,
                                    std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (has_nul(path)) return fail(nul_in_path());
  if (control.hooks.status_taken) control.hooks.status_taken();
  if (control.hooks.opening) control.hooks.opening(path);
  // O_NOFOLLOW makes a final symbolic link fail with ELOOP. O_NONBLOCK keeps a FIFO without a
  // writer from holding up the open, so it gets as far as the regular-file check.
  auto fd = ostrem_platform::open_fd(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return fail(fd.error());
  auto id = inner_until(fd->get(), before, control, deadline);
  if (!id) return id;
  // The publisher's reads and the code-signing tool's run wait for no stop that came meanwhile,
  // and are part of the identification the time limit bounds: looked at before the tool's run
  // and before each read of the PE signer.
  if (stop_requested(control)) return fail(stopped());
  bool cut = false;
  // Once refused, `cut` stays set. It tells a lookup that was cut short from one that found no
  // publisher, since both leave the publisher absent.
  auto go_on = [&] {
    if (stop_requested(control) || past(control, deadline)) cut = true;
    return !cut;
  };
  switch (id->kind) {
    case FileKind::MachO:
    case FileKind::MachOFat:
      if (!go_on()) break;
      // The tool's exit status is not consulted: text from a run that failed is still parsed. No
      // output at all leaves the publisher absent.
      if (auto out = macho::display_query(path, codesign_program)) {
        auto who = codesign_identity(out->text);
        // An authority that is present but empty still wins over the team.
        id->publisher = who.authority ? std::move(who.authority) : std::move(who.team);
      }
      break;
    case FileKind::Pe:
      id->publisher = pe::signer_of_file(path, go_on);
      break;
    case FileKind::Elf:
    case FileKind::Unknown:
      break;
  }
  // Asking again decides which error to give, which relies on a stop request staying on once made.
  // A stop that arrives after the deadline cut the lookup is reported as a stop.
  if (cut && stop_requested(control)) return fail(stopped());
  if (cut) return fail(timed_out(id->size, *control.time_limit));
  id->publisher_verified = false;
  return id;
}

}  // namespace

Result<Identity> identify_inner(int fd, const Before& before, const Control& control) {
  return inner_until(fd, before, control, hash_deadline(control, mono_now(control)));
}

Result<Identity> identify_after_status(const std::string& path, const Before& before,
                                       const std::string& codesign_program,
                                       const Control& control) {
  return after_status_until(path, before, codesign_program, control,
                            hash_deadline(control, mono_now(control)));
}

Result<Identity> identify(const std::string& path, const std::string& codesign_program,
                          const Control& control) {
  // Taken before the status query, so the time that query needs counts against the limit.
  const auto deadline = hash_deadline(control, mono_now(control));
  if (has_nul(path)) return fail(nul_in_path());
  // The status comes before the open, without following a final link as the open does not:
  // nothing can answer it, and the descriptor must then be the file it named.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fail(Error::last_os());
  // A negative size becomes 0, as the cast to unsigned would turn it into an enormous bound.
  const Before before{static_cast<uint64_t>(std::max<off_t>(st.st_size, 0)),
                      FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}};
  return after_status_until(path, before, codesign_program, control, deadline);
}

Result<Identity> identify_resolved(const std::string& path, const std::string& codesign_program,
                                   const Control& control) {
  if (has_nul(path)) return fail(nul_in_path());
  // Given a null buffer, realpath allocates the result with malloc, so it is released with free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return fail(Error::last_os());
  // The canonical path does not end in a link, so identify's refusal to follow one does not reject
  // it. The time limit starts here, after the resolving.
  return identify(resolved.get(), codesign_program, control);
}

CodesignIdentity codesign_identity(std::string_view text) {
  constexpr std::string_view kAuthority = "Authority=";
  constexpr std::string_view kTeam = "TeamIdentifier=";
  CodesignIdentity out;
  auto lines = lines_of(text);
  for (auto line : lines) {
    // The prefix must stand at the very start of the line in this exact case, so an indented
    // "Authority=" is passed over.
    if (line.starts_with(kAuthority)) {
      out.authority = std::string(trim(line.substr(kAuthority.size())));
      break;
    }
  }
  // Walks backwards so that the first usable value is the last in the text. For AAAAAAAAAA,
  // BBBBBBBBBB and "not set", it skips the last and takes BBBBBBBBBB. An empty value is kept as an
  // empty team.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!it->starts_with(kTeam)) continue;
    auto value = trim(it->substr(kTeam.size()));
    if (value == "not set") continue;
    out.team = std::string(value);
    break;
  }
  return out;
}

}  // namespace ostrem_ident::publisher
