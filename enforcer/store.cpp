/*
 * Loads, checks and rewrites one data directory's floors, all held in one `state` record.
 * open_inner must come first: a writer opens the directories, takes the lock, sets the modes and
 * only then reads replay.json, while a reader just reads. Floor queries work on the record in
 * memory. Each method that raises a floor changes the record first and then calls persist, which
 * recomputes the summary and hands the text to write_atomic. Writes go through the state/
 * descriptor, which a reader lacks, so they fail there with EBADF.
 */
#include "enforcer/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <vector>

#include "connector/files.hpp"
#include "connector/state_file.hpp"
#include "log/record.hpp"
#include "platform/file.hpp"
#include "platform/hex.hpp"
#include "platform/log.hpp"

namespace ostrem_enforcer::store {

using ostrem_platform::Error;
using ostrem_platform::fail;

namespace {

// persist walks this list to refresh `versions`, so a kind left out of it would keep a stale
// summary entry.
constexpr DocKind kKinds[] = {DocKind::Policy, DocKind::Package};

std::string name_of(DocKind k) { return std::string(ostrem_core::replay::serialized_name(k)); }

// Repeats `call` while it fails with EINTR. `errno` of the last failure is left as it was, so
// callers can build Error::last_os() straight after.
int retry_eintr(const std::function<int()>& call) {
  int r;
  do r = call();
  while (r != 0 && errno == EINTR);
  return r;
}

// Takes the result of the open, so that both callers share one path for open errors, which pass
// through unchanged with their system code. The checks use the descriptor, so the file examined is
// the file read; `shown` serves only the messages.
Result<std::string> read_state_fd(Result<UniqueFd> opened, const std::filesystem::path& shown) {
  if (!opened) return fail(std::move(opened.error()));
  struct stat st;
  if (::fstat(opened->get(), &st) != 0) return fail(Error::last_os());
  if (!S_ISREG(st.st_mode)) return fail("{} is not a regular file", shown.string());
  // A file of exactly STATE_CAP bytes passes; one byte more is refused before anything is read.
  if (static_cast<uint64_t>(st.st_size) > STATE_CAP)
    return fail("{} is over the {}-byte state cap", shown.string(), STATE_CAP);
  std::string out;
  char buf[65536];
  while (out.size() <= STATE_CAP) {
    const size_t want = std::min<uint64_t>(sizeof buf, STATE_CAP + 1 - out.size());
    ssize_t n = ::read(opened->get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// O_NOFOLLOW makes a link as the last component fail with ELOOP. O_NONBLOCK keeps the open of a
// FIFO from waiting for a writer, so the regular-file check gets its turn.
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK;

// Gives `fd` the group `gid` and the permission bits `perms` unless it has them already.
Result<void> share_fd(int fd, uint32_t gid, mode_t perms) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(Error::last_os());
  // An owner of -1 leaves the owner alone. Skipping the call when the group already matches lets a
  // restart succeed without the right to change groups.
  if (st.st_gid != gid && ::fchown(fd, static_cast<uid_t>(-1), gid) != 0)
    return fail(Error::last_os());
  if ((st.st_mode & 07777) != perms && retry_eintr([&] { return ::fchmod(fd, perms); }) != 0)
    return fail(Error::last_os());
  return {};
}

// Shares the data directory `dfd` (group `gid`, 0750) and its event-log files (0640).
Result<void> share_with_group(int dfd, const std::filesystem::path& data, uint32_t gid) {
  struct stat st;
  if (::fstat(dfd, &st) != 0) return fail(Error::last_os());
  // The group is changed before the mode, so the group bits of 0750 are not handed to the previous
  // group on the way.
  if (st.st_gid != gid && ::fchown(dfd, static_cast<uid_t>(-1), gid) != 0)
    return fail(Error::last_os().context(fmt::format("chgrp {} ({})", data.string(), SHARE_HINT)));
  // The mode is read afresh because a change of group may clear set-id bits.
  if (::fstat(dfd, &st) != 0) return fail(Error::last_os());
  if ((st.st_mode & 07777) != 0750 && retry_eintr([&] { return ::fchmod(dfd, 0750); }) != 0)
    return fail(Error::last_os());

  auto archives = ostrem_log::archives(data / "events.log");
  if (!archives) return fail(std::move(archives.error()));
  std::vector<std::string> names;
  for (const auto& archive : *archives) names.push_back(archive.path.filename().string());
  struct stat ls;
  // Only a regular events.log joins the list; a link in its place is passed over. events.base.json
  // is added without a test, so a link there fails the opening below.
  if (::fstatat(dfd, "events.log", &ls, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(ls.st_mode))
    names.push_back("events.log");
  names.push_back("events.base.json");

  for (const auto& name : names) {
    const auto shown = data / name;
    auto fd = ostrem_connector::open_regular_at(dfd, name, shown);
    if (!fd) return fail(std::move(fd.error()));
    // An absent file yields an empty optional and has nothing to share.
    if (!*fd) continue;
    if (auto r = share_fd((*fd)->get(), gid, 0640); !r)
      return fail(
          std::move(r.error()).context(fmt::format("share {} ({})", shown.string(), SHARE_HINT)));
  }
  return {};
}

// Opens directory `name` in `dirfd` (or the path itself when dirfd is AT_FDCWD) without
// following a symbolic link.
Result<UniqueFd> open_dir_nofollow(int dirfd, const std::string& name) {
  return ostrem_platform::open_at(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

// Opens the directory `path`, following a symbolic link as its last component.
Result<UniqueFd> open_dir(const std::filesystem::path& path) {
  return ostrem_platform::open_fd(path.string(), O_RDONLY | O_DIRECTORY);
}

// Whether `name` in `dirfd` is a symbolic link itself.
bool is_symlink_at(int dirfd, const std::filesystem::path& name) {
  // A failed stat counts as "not a link", so callers fall back to the error they already have.
  struct stat st;
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// 64 digits give the 32 bytes of a key; 62 digits decode too, but to 31 bytes, and are rejected.
bool decodes_to_key(std::string_view hex) {
  auto bytes = ostrem_platform::hex_decode(hex);
  return bytes && bytes->size() == 32;
}

}  // namespace

// Only the last component is protected from links here; links among the parent directories are
// still followed.
Result<std::string> read_state_capped(const std::filesystem::path& path) {
  return read_state_fd(ostrem_platform::open_fd(path.string(), kReadFlags), path);
}

// A writer reads relative to its open descriptor, so renaming or replacing the directory's path
// later does not redirect it. A reader holds no descriptor and goes by path.
Result<std::string> Store::read_state_file(const std::string& name) const {
  if (state_fd_.valid())
    return read_state_fd(ostrem_platform::open_at(state_fd_.get(), name, kReadFlags),
                         state_dir / name);
  return read_state_capped(state_dir / name);
}

Result<Store> Store::open_inner(const std::filesystem::path& data, bool writer,
                                std::optional<uint32_t> reader_gid) {
  Store store;
  store.state_dir = data / "state";
  if (writer) {
    // The operator's path is resolved once, here: without a reader group a symbolic link to
    // the data directory is followed; a directory shared with a group is never reached
    // through a link. Everything after works through the open descriptor.
    auto dfd = reader_gid ? open_dir_nofollow(AT_FDCWD, data.string()) : open_dir(data);
    // Only a missing directory is created. The second open applies the same link rule as the
    // first, so a link that appears in between is still refused for a shared directory.
    if (!dfd && dfd.error().os_code() == ENOENT) {
      std::error_code ec;
      std::filesystem::create_directories(data, ec);
      if (ec) return fail(Error::os(ec.value()).context("create " + store.state_dir.string()));
      dfd = reader_gid ? open_dir_nofollow(AT_FDCWD, data.string()) : open_dir(data);
    }
    if (!dfd) {
      if (is_symlink_at(AT_FDCWD, data))
        return fail(
            "{} is a symlink; refusing (a data directory shared with a reader group is never "
            "reached through a link: give its real path)",
            data.string());
      return fail(std::move(dfd.error()).context("open " + data.string()));
    }
    // An existing entry of any type is accepted here, because the no-follow directory open that
    // comes next rejects whatever is not a real directory.
    if (::mkdirat(dfd->get(), "state", 0777) != 0 && errno != EEXIST)
      return fail(Error::last_os().context("create " + store.state_dir.string()));
    auto sfd = open_dir_nofollow(dfd->get(), "state");
    if (!sfd) {
      if (is_symlink_at(dfd->get(), "state"))
        return fail("{} is a symlink; refusing (the state directory must be a real directory)",
                    store.state_dir.string());
      return fail(std::move(sfd.error()).context("open " + store.state_dir.string()));
    }
    // Sets the exact mode whatever the umask or the mode of an existing directory.
    if (::fchmod(sfd->get(), 0700) != 0) return fail(Error::last_os());

    const auto lock_path = store.state_dir / "lock";
    auto lock = ostrem_platform::open_at(sfd->get(), "lock", O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    if (!lock) return fail(std::move(lock.error()).context("open " + lock_path.string()));
    // LOCK_NB fails at once instead of waiting for the other writer to end.
    if (::flock(lock->get(), LOCK_EX | LOCK_NB) != 0)
      return fail(
          "{} is held by another ostrem-enforcer process; refusing a second writer (for a "
          "read-only view use `ostrem-ctl status --data <dir>`)",
          lock_path.string());
    // From here is_writer() is true and the store owns both descriptors; on the earlier returns
    // the local handles close them.
    store.lock_ = std::move(*lock);
    store.state_fd_ = std::move(*sfd);

    // The data directory's mode and group change only under the lock, so a refused second writer
    // leaves them alone. This also runs before the state file is read, so the sharing stays in
    // place when that read fails.
    if (!reader_gid) {
      if (::fchmod(dfd->get(), 0700) != 0) return fail(Error::last_os());
    } else if (auto s = share_with_group(dfd->get(), data, *reader_gid); !s) {
      return fail(std::move(s.error()));
    }
    store.reader_gid = reader_gid;
  }

  const auto path = store.state_dir / "replay.json";
  // The reader refuses a linked state/ as the writer does, so that `verify-log` never vouches
  // for a log against a state file that start-up would not take; it reads the file through the
  // real directory it opened and keeps nothing open.
  UniqueFd reader_dir;
  // A data directory or state/ that cannot be opened, and is no link, is not an error yet: the
  // read by path below reports it, usually as ENOENT.
  if (!writer) {
    if (auto dfd = open_dir(data)) {
      auto sfd = open_dir_nofollow(dfd->get(), "state");
      if (sfd) {
        reader_dir = std::move(*sfd);
      } else if (is_symlink_at(dfd->get(), "state")) {
        return fail("{} is a symlink; refusing (the state directory must be a real directory)",
                    store.state_dir.string());
      }
    }
  }
  auto bytes =
      reader_dir.valid()
          ? read_state_fd(ostrem_platform::open_at(reader_dir.get(), "replay.json", kReadFlags),
                          path)
          : store.read_state_file("replay.json");
  if (!bytes) {
    // Only ENOENT may mean a fresh directory. Every other failure ends the opening, so an
    // unreadable file is not taken for zero floors.
    if (bytes.error().os_code() != ENOENT)
      return fail(std::move(bytes.error()).context("read " + path.string()));
    // The same test the tool applies before it takes the high-water count for 0.
    namespace state_file = ostrem_connector::state_file;
    if (state_file::shows_earlier_use(data))
      return fail(
          "state file {} is {}; refusing to start (fail-closed) - the rollback and "
          "log-truncation floors cannot be rebuilt, investigate tampering",
          path.string(), state_file::kMissingCause);
  } else {
    // An empty file comes here and fails as corrupt, rather than passing for a fresh directory.
    auto parsed = decode_state(*bytes);
    if (!parsed)
      return fail(
          "state file {} is corrupt ({}); refusing to start (fail-closed) \u2013 investigate "
          "tampering",
          path.string(), parsed.error().message());
    store.state = std::move(*parsed);
  }

  // Below format 2 `versions` was the source of the floors; now it is a summary. Each entry moves
  // to `unattributed`, keeping the larger value: versions 5 over unattributed 3 gives 5. A fresh
  // state has format 0 and passes through with empty maps.
  if (store.state.format < CURRENT_FORMAT) {
    auto legacy = std::move(store.state.versions);
    store.state.versions.clear();
    for (auto& [name, version] : legacy) {
      auto& slot = store.state.unattributed[name];
      slot = std::max(slot, version);
    }
    store.state.format = CURRENT_FORMAT;
  }
  return store;
}

Result<void> Store::persist() {
  for (auto kind : kKinds) {
    const uint64_t f = floor(kind);
    if (f != 0) {
      state.versions[name_of(kind)] = f;
    } else {
      state.versions.erase(name_of(kind));
    }
  }
  auto text = encode_state(state);
  if (!text) return fail(std::move(text.error()));
  return write_atomic("replay.json", *text);
}

// The old file stays whole until the rename. A failure before that can leave the temporary file
// behind, which the next call for the same name removes.
Result<void> Store::write_atomic(const std::string& name, std::string_view bytes) const {
  const int dir = state_fd_.get();
  if (dir < 0) return fail(Error::os(EBADF));
  const std::string tmp = "." + name + ".tmp";
  // A temporary file left by an earlier failure is replaced, never followed or reused.
  if (::unlinkat(dir, tmp.c_str(), 0) != 0 && errno != ENOENT) return fail(Error::last_os());
  auto fd = ostrem_platform::open_at(dir, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) return fail(std::move(fd.error()));
  if (auto w = ostrem_platform::write_all(fd->get(), bytes); !w) return w;
  // The data must be on disk before the rename, or a crash could leave the final name on
  // incomplete contents.
  if (auto s = ostrem_platform::full_fsync(fd->get()); !s) return s;
  if (::fchmod(fd->get(), 0600) != 0) return fail(Error::last_os());
  // release() gives up ownership, so the result of close can be checked and the destructor does
  // not close the number again.
  if (::close(fd->release()) != 0) return fail(Error::last_os());
  if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) return fail(Error::last_os());
  // Makes the rename itself durable. An error here is returned although the new file is already in
  // place.
  return ostrem_platform::full_fsync(dir);
}

uint64_t Store::floor(DocKind kind) const {
  const std::string name = name_of(kind);
  uint64_t r = 0;
  if (auto it = state.unattributed.find(name); it != state.unattributed.end()) r = it->second;
  // The colon belongs to the prefix, so a key starting "policyx:" does not count towards "policy".
  const std::string prefix = name + ":";
  for (const auto& [key, version] : state.signers) {
    if (!key.starts_with(prefix)) continue;
    if (decodes_to_key(std::string_view(key).substr(prefix.size()))) r = std::max(r, version);
  }
  return r;
}

// The floor is raised before persist, so a failed write still holds time forward in this process.
// Each advance costs a full durable write.
int64_t Store::effective_now(int64_t now) {
  if (now <= state.time_floor) return state.time_floor;
  state.time_floor = now;
  if (auto r = persist(); !r)
    ostrem_platform::log::error(
        "ostrem_enforcer::store",
        "failed to persist monotonic time floor; clock-rollback protection is degraded until "
        "state is writable again",
        {{"error", r.error().one_line()}});
  return now;
}

std::string Store::signer_key(DocKind kind, const PublicKey& signer) {
  return fmt::format("{}:{}", ostrem_core::replay::serialized_name(kind),
                     ostrem_platform::hex_encode(signer));
}

Result<void> Store::set_floor(DocKind kind, const PublicKey& signer, uint64_t version) {
  const std::string key = signer_key(kind, signer);
  auto it = state.signers.find(key);
  // Compared with this signer's own floor, not the kind's: a signer at 5 given 7 moves to 7 even
  // if another holds 9. An absent signer counts as 0, so version 0 adds no entry.
  if (version <= (it == state.signers.end() ? 0 : it->second)) return {};
  state.signers[key] = version;
  return persist();
}

Result<void> Store::attribute_legacy_floor(DocKind kind, const PublicKey& signer) {
  auto it = state.unattributed.find(name_of(kind));
  if (it == state.unattributed.end() || it->second == 0) return {};
  const uint64_t legacy = it->second;
  auto& slot = state.signers[signer_key(kind, signer)];
  // A new signer's slot starts at 0 and takes the legacy value; one at 9 keeps 9 over a legacy 7.
  // As the slot ends at least that high before the erase, the kind's floor does not drop.
  slot = std::max(slot, legacy);
  state.unattributed.erase(it);
  return persist();
}

}  // namespace ostrem_enforcer::store
