/*
 * Finds the hash and publisher a start is judged by. A read yields a ReadOutcome, which
 * classify_outcome turns into hash, publisher and evidence; classify_identity does this on the
 * calling thread, Identities on pool workers with a time limit. Identities keeps two stores keyed
 * by ImageKey: reads in flight, which later starts of the same file join, and remembered results,
 * where an entry without a hash stands for a read past the limit. Neither store has a lock, so
 * calls must come from one thread at a time; workers touch only their slot and what their task
 * owns.
 */
#include "enforcer/identities.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "enforcer/log.hpp"
#include "platform/file.hpp"
#include "platform/spawn.hpp"

namespace ostrem_enforcer::identities {

using ostrem_ident::publisher::Control;
using ostrem_platform::Error;

// Equality of the keys decides a lookup, so a collision costs time but mixes up no images. The
// order of the fields matters to the result, which keeps swapped values such as dev 1, ino 2 and
// dev 2, ino 1 from cancelling out.
size_t ImageKeyHash::operator()(const ImageKey& k) const {
  size_t h = 0xcbf29ce484222325ULL;
  for (uint64_t v : {k.dev, k.ino, k.size, static_cast<uint64_t>(k.ctime_sec),
                     static_cast<uint64_t>(k.ctime_nsec)})
    h = (h ^ std::hash<uint64_t>()(v)) * 0x100000001b3ULL;
  return h;
}

// A hit moves the entry to the front, which makes the back the least recently used one. Splicing
// keeps list iterators valid, so index_ needs no update. The pointer returned leads into the list
// and must not be kept across a remember(), which may overwrite or evict the entry.
const Remembered* RememberedImages::find(const ImageKey& key) {
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  entries_.splice(entries_.begin(), entries_, it->second);
  return &it->second->second;
}

void RememberedImages::remember(const ImageKey& key, Remembered what) {
  // A capacity of 0 turns the memory off; without this return, the eviction below would call
  // back() on an empty list.
  if (capacity_ == 0) return;
  if (auto it = index_.find(key); it != index_.end()) {
    it->second->second = std::move(what);
    entries_.splice(entries_.begin(), entries_, it->second);
    return;
  }
  // With capacity 2, after remembering A and B and then finding A, remembering C evicts B. The
  // index entry goes first, because its key is read from the list node that pop_back destroys.
  if (index_.size() >= capacity_) {
    index_.erase(entries_.back().first);
    entries_.pop_back();
  }
  entries_.emplace_front(key, std::move(what));
  index_.emplace(key, entries_.begin());
}

namespace {

// Whether the file status of the opened image agrees with what the event reported.
bool same_image(const backend::FileStat& reported, const struct stat& st, uint64_t hashed) {
  // Without a change time, a file rewritten in place with the same size could not be told from the
  // one started.
  if (!reported.st_ctimespec) return false;
  const backend::ParsedTime& ct = *reported.st_ctimespec;
  // Cut to 32 bits and widened with its sign, so a device number of 0xFFFFFFFE compares as -2 and
  // matches only a report that converts to the same value.
  const auto file_dev = static_cast<int64_t>(static_cast<int32_t>(st.st_dev));
  if (static_cast<int64_t>(reported.st_dev) != file_dev) return false;
  if (reported.st_ino != static_cast<uint64_t>(st.st_ino)) return false;
  if (reported.st_size != hashed) return false;
  if (ct.seconds != static_cast<int64_t>(st.st_ctim.tv_sec)) return false;
  // Also keeps the remainder below from dividing by zero.
  if (ct.unit <= 0) return false;
  const int64_t nsec = st.st_ctim.tv_nsec;
  // The report may be coarser than the file system's clock, so the file's nanoseconds are rounded
  // down to the report's unit: with a unit of 1000, 123456789 becomes 123456000 and must equal the
  // reported value.
  return ct.nanos == nsec - nsec % ct.unit;
}

// Includes the change time, so a file written to after it was identified no longer compares equal,
// though device and inode are the same.
backend::FileIdentity identity_of(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
          static_cast<int64_t>(st.st_ctim.tv_sec), static_cast<int64_t>(st.st_ctim.tv_nsec)};
}

ReadOutcome of_kind(ReadOutcome::Kind kind) {
  ReadOutcome o;
  o.kind = kind;
  return o;
}

// The outcome of a failed open, status or identification.
ReadOutcome failed(const Error& e) {
  using ostrem_ident::publisher::changed_while_hashed;
  // Only ENOENT counts as gone. Any other system error, such as a refused permission, ends as
  // Unreadable, the one kind that keeps the error for the warning.
  if (ostrem_ident::hash_stopped(e)) return of_kind(ReadOutcome::Kind::Stopped);
  if (ostrem_ident::hash_timed_out(e)) return of_kind(ReadOutcome::Kind::TimedOut);
  if (changed_while_hashed(e)) return of_kind(ReadOutcome::Kind::Replaced);
  if (e.os_code() == ENOENT) return of_kind(ReadOutcome::Kind::Gone);
  ReadOutcome o = of_kind(ReadOutcome::Kind::Unreadable);
  o.error = e;
  return o;
}

// Calling an empty std::function throws, so a control without a stop function counts as not
// stopped.
bool stop_requested(const Control& control) {
  return control.stop_requested && control.stop_requested();
}

// The key of a live start: the status its event reported, when it has a change time.
std::optional<ImageKey> live_key(const backend::Facts& facts) {
  // A start without a key is still read, but its read can be neither joined nor remembered.
  if (!facts.stat || !facts.stat->st_ctimespec || facts.stat->st_ctimespec->unit <= 0)
    return std::nullopt;
  const backend::FileStat& s = *facts.stat;
  // Holds the nanoseconds as reported, possibly rounded, while replayed_key takes the file's full
  // ones; a live start and a replay of one file may therefore have different keys.
  return ImageKey{s.st_dev, s.st_ino, s.st_size, s.st_ctimespec->seconds, s.st_ctimespec->nanos};
}

ImageKey replayed_key(const struct stat& st) {
  return ImageKey{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                  static_cast<uint64_t>(std::max<off_t>(st.st_size, 0)),
                  static_cast<int64_t>(st.st_ctim.tv_sec),
                  static_cast<int64_t>(st.st_ctim.tv_nsec)};
}

Classified unreadable(const std::string& judged, const Error& e) {
  log::warn(log::kTarget, "identity extraction failed",
            {{"path", judged}, {"reason", "unreadable"}, {"error", e.one_line()}});
  Classified c;
  c.image = unidentified_evidence("unreadable");
  return c;
}

Classified gone(const std::string& judged) {
  log::debug(log::kTarget, "image gone before hashing",
             {{"path", judged}, {"reason", "image_gone"}});
  Classified c;
  c.image = ostrem_proto::ImageEvidence{};
  c.image->gone = true;
  return c;
}

// Judged without hash or publisher; `image` already holds what else is known of the file.
Classified replaced(const std::string& judged, ostrem_proto::ImageEvidence image) {
  log::warn(log::kTarget, "image replaced after launch; judged without hash or publisher",
            {{"path", judged}, {"reason", "image_replaced"}});
  Classified c;
  c.image = std::move(image);
  c.image->replaced = true;
  return c;
}

// Read past the time limit: judged without hash or publisher.
Classified timed_out(const std::string& judged) {
  Classified c;
  c.image = hash_timeout_evidence(judged);
  return c;
}

// Still read when starts waited behind it: judged without hash or publisher, the read goes on.
Classified outwaited(const std::string& judged) {
  log::warn(log::kTarget,
            "image hashing outlasted the wait while starts are queued; judged without hash or "
            "publisher",
            {{"path", judged}, {"reason", std::string(HASH_TIMEOUT)}});
  Classified c;
  c.image = unidentified_evidence(HASH_TIMEOUT);
  return c;
}

// Read past the time limit earlier in the run.
Classified timed_out_before(const std::string& judged) {
  log::debug(log::kTarget,
             "image hashed past its time limit before; judged without hash or "
             "publisher",
             {{"path", judged}, {"reason", std::string(HASH_TIMEOUT)}});
  Classified c;
  c.image = unidentified_evidence(HASH_TIMEOUT);
  return c;
}

// Carries neither hash nor evidence and says nothing about the image, so a caller has to check
// `stopped` before judging by the result.
Classified stopped() {
  Classified c;
  c.stopped = true;
  return c;
}

// A publisher verification on a worker: the image opened again, matched with the file that
// was identified, and the facts' verification run on it.
std::optional<backend::Facts::Publisher> publisher_by_tool(const std::string& path,
                                                           const backend::Facts& facts,
                                                           const backend::FileIdentity& file,
                                                           const Control& control) {
  // O_NOFOLLOW refuses a link put in the image's place, and O_NONBLOCK keeps the open of a FIFO
  // from waiting for a writer.
  if (control.hooks.opening) control.hooks.opening(path);
  auto fd = ostrem_platform::open_fd(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  struct stat st;
  // If the path now leads to another or a changed file, a tool run would describe the wrong image,
  // so only what the facts already say is used.
  if (!fd || ::fstat(fd->get(), &st) != 0 || identity_of(st) != file)
    return facts.publisher_from_facts();
  return facts.publisher(path, fd->get(), file);
}

}  // namespace

Control read_control(std::shared_ptr<const std::atomic<bool>> cancelled,
                     std::function<Clock::time_point()> mono_now,
                     ostrem_ident::publisher::Hooks hooks, Clock::time_point deadline) {
  Control control;
  // The worker gets what is left of the limit, not a fresh one: with the deadline 300 ms after the
  // start, a worker that begins at 80 ms has 220 ms, and one that begins at 350 ms has zero rather
  // than a negative time. The clock has to be called here, before it is moved into the control.
  control.time_limit =
      std::max(std::chrono::nanoseconds::zero(), std::chrono::nanoseconds(deadline - mono_now()));
  control.stop_requested = [cancelled = std::move(cancelled)] { return cancelled->load(); };
  control.mono_now = std::move(mono_now);
  control.hooks = std::move(hooks);
  return control;
}

// Hashes first and takes the status afterwards from the same descriptor, so a write during the
// hashing shows in the change time and a path pointed elsewhere meanwhile changes nothing. The
// image is Identified only when that status agrees with the reported one.
ReadOutcome read_live(const std::string& path, const backend::Facts& facts,
                      const Control& control) {
  if (control.hooks.opening) control.hooks.opening(path);
  auto fd = ostrem_platform::open_fd(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return failed(fd.error());
  // The size the event reported bounds the read: the image is the file that was started only
  // when it holds exactly that many bytes. Without a reported status the image counts as
  // replaced whatever it holds, so nothing of it is hashed.
  const ostrem_ident::publisher::Before before{facts.stat ? facts.stat->st_size : 0, {}};
  auto id = ostrem_ident::identify_inner(fd->get(), before, control);
  // A file that changed while hashed goes on to the status below, so that its Replaced outcome
  // still carries the modification time.
  if (!id && !ostrem_ident::changed_while_hashed(id.error())) return failed(id.error());
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return failed(Error::last_os());
  ReadOutcome o;
  o.mtime_ns = ostrem_proto::mtime_ns_from(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  // The order matters: the identity and the reported status are dereferenced only once both are
  // known to exist.
  if (!id || !facts.stat || !same_image(*facts.stat, st, id->size)) {
    o.kind = ReadOutcome::Kind::Replaced;
    return o;
  }
  // The code-signing tool's run waits for no stop that came meanwhile.
  if (stop_requested(control)) return of_kind(ReadOutcome::Kind::Stopped);
  o.kind = ReadOutcome::Kind::Identified;
  o.identity = std::move(*id);
  o.file = identity_of(st);
  if (auto p = facts.publisher(path, fd->get(), *o.file)) {
    o.identity.publisher = p->publisher;
    o.identity.publisher_verified = p->verified;
  }
  o.rememberable = true;
  return o;
}

ReadOutcome read_replayed(const std::string& path, const struct stat& before,
                          const std::string& codesign_program, const Control& control) {
  // Binds the open to the status taken before: the size limits the read, and device and inode tell
  // whether the path still leads to the same file.
  const ostrem_ident::publisher::Before bound{
      static_cast<uint64_t>(std::max<off_t>(before.st_size, 0)),
      ostrem_ident::publisher::FileId{static_cast<uint64_t>(before.st_dev),
                                      static_cast<uint64_t>(before.st_ino)}};
  auto id = ostrem_ident::identify_after_status(path, bound, codesign_program, control);
  if (!id) return failed(id.error());
  ReadOutcome o;
  o.kind = ReadOutcome::Kind::Identified;
  o.identity = std::move(*id);
  // Remembered only when nothing was written to the file since its status was taken: a write
  // moves the change time.
  struct stat after;
  // A failed or different second status only keeps the result out of the memory; this start is
  // still judged by the hash.
  o.rememberable =
      ::lstat(path.c_str(), &after) == 0 && replayed_key(after) == replayed_key(before);
  return o;
}

Classified classify_outcome(const ReadOutcome& outcome, const std::string& judged, bool live) {
  ostrem_proto::ImageEvidence image;
  // Only a live start records the modification time. An identified replay leaves `image` empty.
  if (live) image.mtime_ns = outcome.mtime_ns;
  switch (outcome.kind) {
    case ReadOutcome::Kind::Identified: {
      Classified c;
      c.sha256 = outcome.identity.sha256;
      c.publisher = outcome.identity.publisher;
      c.publisher_verified = outcome.identity.publisher_verified;
      if (live) c.image = std::move(image);
      return c;
    }
    case ReadOutcome::Kind::Replaced:
      return replaced(judged, std::move(image));
    case ReadOutcome::Kind::Gone:
      return gone(judged);
    case ReadOutcome::Kind::TimedOut:
      return timed_out(judged);
    case ReadOutcome::Kind::Stopped:
      return stopped();
    case ReadOutcome::Kind::Unreadable:
      break;
  }
  return unreadable(judged, outcome.error.value_or(Error("unreadable")));
}

// Does the whole work on the calling thread, with no pool and no memory. The file read is
// obs.image_path; `judged` serves the log lines and the check for a leading "<", which skips
// identification.
Classified classify_identity(const backend::ObservedExec& obs, const std::string& judged,
                             const Control& control) {
  if (judged.starts_with("<")) return {};
  if (const backend::Facts* facts = obs.facts())
    return classify_outcome(read_live(obs.image_path, *facts, control), judged, true);
  struct stat st;
  if (::lstat(obs.image_path.c_str(), &st) != 0)
    return classify_outcome(failed(Error::last_os()), judged, false);
  return classify_outcome(
      read_replayed(obs.image_path, st, std::string(ostrem_ident::publisher::CODESIGN_PROGRAM),
                    control),
      judged, false);
}

Identities::Identities(Options options)
    : options_(std::move(options)),
      pool_([&] {
        ident_pool::PoolOptions p = options_.pool;
        // Overwrites whatever the caller put in options.pool, so the pool stops counting a worker
        // as busy at the same age at which the waits give up on its read.
        p.held_after = options_.hash_limit;
        p.mono_now = options_.mono_now;
        return p;
      }()),
      memory_(options_.remembered) {}

// Waits for no worker: the pool's destructor raises the cancel flag, and a running task keeps its
// slot alive by itself.
Identities::~Identities() = default;

// The two limits have different starting points: `limit` counts from the slot's begin,
// `queued_after` from `wait_began`. With a queued_wait of 200 ms, a live start that began to wait
// at 0 gives up at the first look from 200 ms on that finds others queued; a replay never does.
ident_pool::WaitRule Identities::rule(Clock::time_point wait_began, bool live) const {
  ident_pool::WaitRule r;
  r.mono_now = options_.mono_now;
  r.limit = options_.hash_limit;
  if (live && options_.queued) {
    r.queued = options_.queued;
    r.queued_after = options_.queued_wait;
  }
  r.wait_began = wait_began;
  if (const std::atomic<bool>* stop = options_.stop)
    r.stop = [stop] { return stop->load(std::memory_order_relaxed); };
  r.look = options_.look;
  return r;
}

template <typename T>
std::pair<Identities::Submitted, std::shared_ptr<ident_pool::Slot<T>>> Identities::submit(
    Clock::time_point began, bool wait_for_worker, std::function<T(const Control&)> work) {
  auto slot = std::make_shared<ident_pool::Slot<T>>(began);
  // The task owns all it uses: nothing of this object or of the caller's frame.
  const ident_pool::Pool::Task task = ident_pool::reading_into(
      slot, options_.mono_now,
      [work = std::move(work), mono_now = options_.mono_now, cancelled = pool_.cancel_flag(),
       hooks = options_.hooks, deadline = began + options_.hash_limit] {
        return work(read_control(cancelled, mono_now, hooks, deadline));
      });
  for (;;) {
    // Passed as a copy, since try_run drops a task it refuses and the loop may offer it again.
    if (pool_.try_run(began, task)) return {Submitted::Running, slot};
    // A live start gives up at the first refusal; a replay retries. `began` does not move
    // meanwhile, so the waiting uses up the read's own time: with a limit of 10 s, a worker found
    // after 4 s has 6 s left.
    if (!wait_for_worker || now() - began > options_.hash_limit)
      return {Submitted::Saturated, nullptr};
    if (options_.stop && options_.stop->load(std::memory_order_relaxed))
      return {Submitted::Stopped, nullptr};
    ostrem_platform::sleep_for(options_.look);
  }
}

// Goes by the time the worker dated its result, not by when the judging looked. The slot must be
// done.
bool Identities::late(const ident_pool::SlotBase& slot) const {
  return slot.finished() - slot.began() > options_.hash_limit;
}

void Identities::forget_in_flight(const ImageKey& key, const ReadSlot& slot) {
  // The entry may by now hold a newer read of the same key, which has to stay, hence the
  // comparison of the slot.
  if (auto it = in_flight_.find(key); it != in_flight_.end() && it->second.slot.get() == &slot)
    in_flight_.erase(it);
}

// Needs a finished slot. A late or timed-out read leaves an entry without a hash, and a
// rememberable one leaves its hash. Replaced, gone, unreadable and stopped reads leave nothing, so
// the next start reads the file again.
void Identities::settle(const ImageKey& key, const ReadSlot& slot) {
  const ReadOutcome& out = slot.value();
  if (late(slot) || out.kind == ReadOutcome::Kind::TimedOut) {
    memory_.remember(key, Remembered{});
  } else if (out.kind == ReadOutcome::Kind::Identified && out.rememberable) {
    Remembered r;
    r.sha256 = out.identity.sha256;
    // Only a live read sets `file`. Its publisher is left out of the entry, because each live
    // start finds its publisher from its own facts.
    if (out.file) {
      r.mtime_ns = out.mtime_ns;
      r.file = out.file;
    } else {
      r.publisher = out.identity.publisher;
    }
    memory_.remember(key, std::move(r));
  }
  // Has to stay last: sweep() passes a key and slot that belong to the very entry erased here.
  forget_in_flight(key, slot);
}

void Identities::sweep() {
  const auto t = now();
  for (auto it = in_flight_.begin(); it != in_flight_.end();) {
    // Taken first, because both branches below can erase the entry `it` points to.
    auto next = std::next(it);
    const ReadSlot& slot = *it->second.slot;
    if (slot.done()) {
      settle(it->first, slot);
    } else if (t - slot.began() > options_.hash_limit) {
      // The worker may go on reading, but nobody will join it or look at its slot; later starts
      // find the timeout in the memory instead.
      memory_.remember(it->first, Remembered{});
      in_flight_.erase(it);
    }
    it = next;
  }
}

Classified Identities::saturated(const std::string& judged) {
  // Counts the starts since the last warning. The first one warns with a count of 1; five more
  // within the interval are only counted, and the next one after it warns with 6.
  ++saturated_unwarned_;
  const auto t = now();
  if (!saturated_warned_ || t - *saturated_warned_ >= kSaturatedWarnEvery) {
    log::warn(log::kTarget, "identification pool saturated; judged without hash or publisher",
              {{"reason", std::string(HASH_SATURATED)}, {"count", saturated_unwarned_}});
    saturated_warned_ = t;
    saturated_unwarned_ = 0;
  }
  (void)judged;
  Classified c;
  c.image = unidentified_evidence(HASH_SATURATED);
  return c;
}

Classified Identities::classify(const backend::ObservedExec& obs, const std::string& judged) {
  if (judged.starts_with("<")) return {};
  // Runs before the lookups, so a read that ended since the last call is found in the memory, or
  // started again if it could not be remembered.
  sweep();
  const auto wait_began = now();
  if (const backend::Facts* facts = obs.facts()) return live(obs, *facts, judged, wait_began);
  return replayed(obs, judged, wait_began);
}

std::optional<backend::Facts::Publisher> Identities::publisher_of(const backend::ObservedExec& obs,
                                                                  const backend::Facts& facts,
                                                                  const backend::FileIdentity& file,
                                                                  Clock::time_point wait_began,
                                                                  bool& was_stopped) {
  using Found = std::optional<backend::Facts::Publisher>;
  // The facts alone suffice here, so no worker is used. Below, a full pool, a timeout or queued
  // starts fall back to the same answer.
  if (!facts.needs_tool()) return facts.publisher_from_facts();
  auto [how, slot] =
      submit<Found>(now(), false, [path = obs.image_path, facts, file](const Control& control) {
        return publisher_by_tool(path, facts, file, control);
      });
  if (how != Submitted::Running) return facts.publisher_from_facts();
  // The tool's run has a time limit of its own, but the queued wait still counts from
  // `wait_began`, so time already spent on the hash is included.
  switch (ident_pool::wait(*slot, rule(wait_began, true))) {
    case ident_pool::Waited::Done:
      return slot->value();
    case ident_pool::Waited::Stopped:
      // An empty result can also mean that there is no publisher, so the caller needs this flag to
      // tell a stop apart.
      was_stopped = true;
      return std::nullopt;
    case ident_pool::Waited::TimedOut:
    case ident_pool::Waited::Queued:
      break;
  }
  return facts.publisher_from_facts();
}

Classified Identities::live(const backend::ObservedExec& obs, const backend::Facts& facts,
                            const std::string& judged, Clock::time_point wait_began) {
  const std::optional<ImageKey> key = live_key(facts);
  bool was_stopped = false;
  if (key) {
    // An entry with a hash but no file identity came from a replay and is passed over, since the
    // publisher lookup has to match the file. An entry without a hash counts either way.
    if (const Remembered* r = memory_.find(*key); r != nullptr && (!r->sha256 || r->file)) {
      if (!r->sha256) return timed_out_before(judged);
      Classified c;
      c.sha256 = r->sha256;
      c.image = ostrem_proto::ImageEvidence{};
      c.image->mtime_ns = r->mtime_ns;
      const backend::FileIdentity file = *r->file;
      if (auto p = publisher_of(obs, facts, file, wait_began, was_stopped)) {
        c.publisher = p->publisher;
        c.publisher_verified = p->verified;
      }
      return was_stopped ? stopped() : c;
    }
  }
  std::shared_ptr<ReadSlot> slot;
  Clock::time_point read_wait_began = wait_began;
  if (key) {
    if (auto it = in_flight_.find(*key); it != in_flight_.end()) {
      slot = it->second.slot;
      // Starts that join one read share one queued wait. If the first began at 0 and left after
      // 200 ms, a start that joins at 500 ms leaves at its first look while others are still
      // queued.
      read_wait_began = std::min(read_wait_began, it->second.first_wait);
    }
  }
  const bool shared = slot != nullptr;
  if (!shared) {
    auto [how, started] =
        submit<ReadOutcome>(now(), false, [path = obs.image_path, facts](const Control& control) {
          return read_live(path, facts, control);
        });
    if (how != Submitted::Running) return saturated(judged);
    slot = std::move(started);
    if (key) in_flight_[*key] = InFlight{slot, wait_began};
  }
  switch (ident_pool::wait(*slot, rule(read_wait_began, true))) {
    case ident_pool::Waited::Stopped:
      return stopped();
    case ident_pool::Waited::TimedOut:
      if (key) {
        // The next start of this file is then answered from the memory and does not tie up another
        // worker.
        memory_.remember(*key, Remembered{});
        forget_in_flight(*key, *slot);
      }
      return timed_out(judged);
    case ident_pool::Waited::Queued:
      // The read stays in in_flight_, so a later start can join it or sweep() can settle it.
      return outwaited(judged);
    case ident_pool::Waited::Done:
      break;
  }
  // May erase the in-flight entry; the local `slot` keeps the result alive for the lines below.
  if (key) settle(*key, *slot);
  // The wait reports Done whenever a result is there, even one finished past the limit, so its age
  // is checked separately.
  if (late(*slot)) return timed_out(judged);
  const ReadOutcome& out = slot->value();
  Classified c = classify_outcome(out, judged, true);
  if (shared && out.kind == ReadOutcome::Kind::Identified) {
    // The read found the publisher of the start that began it; this one has facts of its own.
    c.publisher.reset();
    c.publisher_verified = false;
    if (auto p = publisher_of(obs, facts, *out.file, wait_began, was_stopped)) {
      c.publisher = p->publisher;
      c.publisher_verified = p->verified;
    }
    if (was_stopped) return stopped();
  }
  return c;
}

Classified Identities::replayed(const backend::ObservedExec& obs, const std::string& judged,
                                Clock::time_point wait_began) {
  using Status = ostrem_platform::Result<struct stat>;
  // The status call and the read share this begin and so one limit: if the status takes 3 s of 10,
  // the read has 7 left.
  const auto began = now();
  // Even the status call runs on a worker, because a hung file system can hold it as well.
  auto [how, status] = submit<Status>(began, true, [path = obs.image_path](const Control&) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return Status(ostrem_platform::fail(Error::last_os()));
    return Status(st);
  });
  if (how == Submitted::Stopped) return stopped();
  if (how == Submitted::Saturated) return saturated(judged);
  switch (ident_pool::wait(*status, rule(wait_began, false))) {
    case ident_pool::Waited::Stopped:
      return stopped();
    case ident_pool::Waited::TimedOut:
    case ident_pool::Waited::Queued:
      // No key is known yet, so this timeout cannot be remembered. Queued does not occur here, as
      // the rule for a replay sets no `queued`.
      return timed_out(judged);
    case ident_pool::Waited::Done:
      break;
  }
  if (!status->value()) return classify_outcome(failed(status->value().error()), judged, false);
  const struct stat st = *status->value();
  const ImageKey key = replayed_key(st);
  if (const Remembered* r = memory_.find(key)) {
    if (!r->sha256) return timed_out_before(judged);
    Classified c;
    c.sha256 = r->sha256;
    c.publisher = r->publisher;
    return c;
  }
  std::shared_ptr<ReadSlot> slot;
  // A joined read keeps its own begin, so the wait for it can end before a full limit has passed
  // for this start.
  if (auto it = in_flight_.find(key); it != in_flight_.end()) slot = it->second.slot;
  if (!slot) {
    auto [read_how, started] = submit<ReadOutcome>(
        began, true,
        [path = obs.image_path, st, codesign = options_.codesign_program](const Control& control) {
          return read_replayed(path, st, codesign, control);
        });
    if (read_how == Submitted::Stopped) return stopped();
    if (read_how == Submitted::Saturated) return saturated(judged);
    slot = std::move(started);
    in_flight_[key] = InFlight{slot, wait_began};
  }
  switch (ident_pool::wait(*slot, rule(wait_began, false))) {
    case ident_pool::Waited::Stopped:
      return stopped();
    case ident_pool::Waited::TimedOut:
    case ident_pool::Waited::Queued:
      memory_.remember(key, Remembered{});
      forget_in_flight(key, *slot);
      return timed_out(judged);
    case ident_pool::Waited::Done:
      break;
  }
  settle(key, *slot);
  if (late(*slot)) return timed_out(judged);
  return classify_outcome(slot->value(), judged, false);
}

}  // namespace ostrem_enforcer::identities
