/*
 * Decides whether the team ID reported for an exec counts as verified, and returns it with a yes
 * or no, or nothing when there is no team ID. The reported facts settle most shapes of input by
 * themselves; needs_tool picks the rest, which Codesign checks by running a tool on the file.
 * Those answers are cached by file identity and cdhash, limited per second and produced under one
 * lock.
 */
#include "enforcer/backend/publisher.hpp"

#include <sys/stat.h>

#include <new>

#include "ident/publisher.hpp"

namespace ostrem_enforcer::backend {

namespace {

// Bits tested in codesigning_flags. A signature is considered further only with kSigned and kValid
// set and kAdhoc clear.
constexpr uint32_t kSigned = 0x20000000;
constexpr uint32_t kValid = 0x1;
constexpr uint32_t kAdhoc = 0x2;
constexpr uint32_t kHard = 0x100;
constexpr uint32_t kKill = 0x200;
constexpr uint32_t kRuntime = 0x10000;

// The change time is included because writing to a file or altering its metadata updates it, so an
// edited file no longer matches even with the same inode.
FileIdentity identity_of(const struct stat& st) {
#if defined(__APPLE__)
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
          static_cast<int64_t>(st.st_ctimespec.tv_sec), static_cast<int64_t>(st.st_ctimespec.tv_nsec)};
#else
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
          static_cast<int64_t>(st.st_ctim.tv_sec), static_cast<int64_t>(st.st_ctim.tv_nsec)};
#endif
}

// lstat does not follow links, so a symbolic link put at the path fails the match even if it leads
// to the same file.
bool path_is(const std::string& path, const FileIdentity& id) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && identity_of(st) == id;
}

bool fd_is(int fd, const FileIdentity& id) {
  struct stat st{};
  return ::fstat(fd, &st) == 0 && identity_of(st) == id;
}

}  // namespace

std::optional<Facts::Publisher> Facts::publisher(const std::string& image_path, int fd,
                                                 const FileIdentity& id) const {
  return publisher(image_path, fd, id, CODESIGN());
}

std::optional<Facts::Publisher> Facts::publisher(const std::string& image_path, int fd,
                                                 const FileIdentity& id,
                                                 Codesign& codesign) const {
  if (!needs_tool()) return publisher_from_facts();
  return Publisher{*team_id, codesign.verified(*this, image_path, fd, id)};
}

// Also the precondition of Codesign::verified, which dereferences team_id, cdhash and arch without
// checking them.
bool Facts::needs_tool() const {
  const uint32_t f = codesigning_flags;
  return team_id && !team_id->empty() && (f & (kSigned | kValid | kAdhoc)) == (kSigned | kValid) &&
         !cs_validation_category && (f & (kHard | kKill | kRuntime)) != 0 && cdhash && arch;
}

std::optional<Facts::Publisher> Facts::publisher_from_facts() const {
  if (!team_id || team_id->empty()) return std::nullopt;
  uint32_t f = codesigning_flags;
  if ((f & (kSigned | kValid | kAdhoc)) != (kSigned | kValid)) return Publisher{*team_id, false};
  if (cs_validation_category) {
    int64_t c = *cs_validation_category;
    // Category 4 with kKill set is verified; category 4 with only kRuntime is not.
    bool verified = (f & (kHard | kKill)) != 0 && (c == 1 || c == 4 || c == 6);
    return Publisher{*team_id, verified};
  }
  return Publisher{*team_id, false};
}

Codesign::Codesign(CodesignOptions options) : options_(std::move(options)) {
  window_start_ = now();
}

std::chrono::nanoseconds Codesign::now() const {
  if (options_.uptime) return options_.uptime();
  return std::chrono::steady_clock::now().time_since_epoch();
}

size_t Codesign::KeyHash::operator()(const Key& k) const {
  size_t h = std::hash<std::string>()(k.cdhash);
  for (uint64_t v : {k.id.dev, k.id.ino, static_cast<uint64_t>(k.id.ctime_sec),
                     static_cast<uint64_t>(k.id.ctime_nsec)})
    h = (h ^ std::hash<uint64_t>()(v)) * 0x100000001b3ULL;
  return h;
}

size_t Codesign::cache_size() const {
  std::lock_guard lock(mu_);
  return verified_by_file_.size();
}

bool Codesign::verified(const Facts& facts, const std::string& image_path, int fd,
                        const FileIdentity& id) {
  // Held while the tool runs, so a second caller asking about the same file waits and then finds
  // the cached answer.
  std::lock_guard lock(mu_);
  Key key{id, *facts.cdhash};
  if (auto it = verified_by_file_.find(key); it != verified_by_file_.end()) return it->second;

  auto t = now();
  if (t < window_start_ || t - window_start_ < std::chrono::seconds(1)) {
    // This refusal is not cached, so a later call can still verify the file. With a limit of 2,
    // the third uncached request within a second gets false. A clock reading before the window
    // start counts as the same window.
    if (window_count_ >= options_.per_second) return false;
  } else {
    window_start_ = t;
    window_count_ = 0;
  }
  ++window_count_;
  // A full cache is emptied as a whole, which bounds memory at the price of verifying those files
  // again.
  if (verified_by_file_.size() >= options_.capacity) verified_by_file_.clear();

  bool result = [&] {
    if (!path_is(image_path, id)) return false;
    if (!ostrem_ident::macos_team_requirement(*facts.team_id, *facts.cdhash)) return false;
    auto& own = options_.own_execs ? *options_.own_execs : eslogger::OWN_EXECS();
    own.push(eslogger::wall_clock_ns());
    if (!ostrem_ident::verify_macos_team(image_path, *facts.team_id, *facts.cdhash, *facts.arch,
                                         options_.tool))
      return false;
    // The tool opens the file by path, so its answer counts only if path and descriptor still
    // refer to the identified file afterwards.
    return path_is(image_path, id) && fd_is(fd, id);
  }();
  verified_by_file_.insert_or_assign(std::move(key), result);
  return result;
}

Codesign& CODESIGN() {
  // Never destroyed: a verification may be under way on another thread while the process exits.
  alignas(Codesign) static unsigned char storage[sizeof(Codesign)];
  // Built in place in static storage, so no destructor is registered to run at exit.
  static Codesign* codesign = ::new (storage) Codesign();
  return *codesign;
}

}  // namespace ostrem_enforcer::backend
