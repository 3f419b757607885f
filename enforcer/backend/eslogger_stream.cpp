/*
 * Turns the logger's JSON byte stream into ObservedExec records for the pump's queue and counts
 * what was lost on the way. read_events drives it: a parsed value goes through read_message into a
 * Message that owns its strings, StreamState::account checks its sequence number for gaps, and
 * add_observations appends one or two records to a batch that is offered to the queue. Gaps are
 * first set against the stamps in the mutex-guarded OwnExecs list, and the rest counts as dropped
 * by the kernel. Messages must be accounted in stream order, before add_observations moves their
 * contents out. read_stderr separately keeps the start of the logger's error output.
 */
#include "enforcer/backend/eslogger_stream.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "platform/log.hpp"
#include "platform/text.hpp"

namespace ostrem_enforcer::backend::eslogger {

namespace json = ostrem_platform::json;
using json::Node;
using ostrem_platform::Error;
using ostrem_platform::fail;
using ostrem_platform::Result;

// ---- OWN_EXECS

OwnExecs::OwnExecs(const OwnExecs& other) {
  // A mutex cannot be copied, so the copy gets a fresh one; the source's lock is held because
  // another thread may be pushing or draining while the stamps are copied.
  std::lock_guard lock(other.mu_);
  stamps_ = other.stamps_;
}

void OwnExecs::push(Nanos stamp) {
  std::lock_guard lock(mu_);
  stamps_.push_back(stamp);
}

// Returns how many of the `gap` missing messages the stamps explain, and uses those stamps up so
// that none explains two gaps. Stamps more than one second older than the previous event go first,
// as they belong to an earlier stretch of the stream. With prev_ns at 10 s, stamps at 8.5, 9.2 and
// 10.1 s and a gap of 3, the first is discarded and the other two are consumed, giving 2. Pruning
// looks at the front alone, so it stops at the first stamp that is recent enough.
uint64_t OwnExecs::drain(Nanos prev_ns, uint64_t gap) {
  std::lock_guard lock(mu_);
  while (!stamps_.empty() && stamps_.front() + 1'000'000'000 < prev_ns) stamps_.pop_front();
  uint64_t n = std::min<uint64_t>(gap, stamps_.size());
  stamps_.erase(stamps_.begin(), stamps_.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

size_t OwnExecs::size() const {
  std::lock_guard lock(mu_);
  return stamps_.size();
}

OwnExecs& OWN_EXECS() {
  // Never destroyed: a detached reader thread may still drain it while the process exits.
  alignas(OwnExecs) static unsigned char storage[sizeof(OwnExecs)];
  // The static pointer is initialised once even when several threads call first, and since only
  // the pointer is static, no destructor is registered for the object in `storage`.
  static OwnExecs* own = ::new (storage) OwnExecs();
  return *own;
}

// A clock set before 1970 gives 0 instead of a negative time; a failed call also gives 0, because
// `ts` starts zeroed.
Nanos wall_clock_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<Nanos>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// ---- rfc3339

namespace {

// A signed decimal of fixed width: a leading '+' or '-' takes one of the characters.
std::optional<int64_t> fixed_field(std::string_view s) {
  bool negative = false;
  size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  // Rejects an empty field and a lone sign, which would otherwise both read as 0.
  if (i == s.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return negative ? -v : v;
}

// Division rounding towards minus infinity, where C++ rounds towards zero: floor_div(-1, 400) is
// -1, not 0. days_from_civil needs this for years before 0, so that the year within the era stays
// in 0..399.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 in the Gregorian calendar. Years are counted from March, which puts the
// leap day at the end of the year, and are grouped into eras of 400 years with 146097 days each.
// For 1970-01-01, y is 1969, era 4, yoe 369, mp 10 and doy 306, so 584388 + 134685 + 92 - 3 + 306
// - 719468 is 0.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
  int64_t y = month < 3 ? year - 1 : year;
  int64_t era = floor_div(y, 400);
  int64_t yoe = y - 400 * era;
  int64_t mp = month < 3 ? month + 9 : month - 3;
  int64_t doy = (153 * mp + 2) / 5 + day - 1;
  return 146097 * era + 365 * yoe + floor_div(yoe, 4) - floor_div(yoe, 100) + doy - 719468;
}

}  // namespace

std::optional<ParsedTime> rfc3339(std::string_view t) {
  size_t n = t.size();
  // 20 characters is a time without a fraction; 22 to 30 leaves room for a point and one to nine
  // digits. 21 would be a point with no digit. This test must stay ahead of the fixed indexes
  // below, which rely on the length.
  if (n != 20 && (n < 22 || n > 30)) return std::nullopt;
  if (t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t[n - 1] != 'Z')
    return std::nullopt;
  if (n > 20 && t[19] != '.') return std::nullopt;
  auto year = fixed_field(t.substr(0, 4));
  auto month = fixed_field(t.substr(5, 2));
  auto day = fixed_field(t.substr(8, 2));
  auto hour = fixed_field(t.substr(11, 2));
  auto minute = fixed_field(t.substr(14, 2));
  auto second = fixed_field(t.substr(17, 2));
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  ParsedTime p;
  // The fields are simply added up, so a leap second written as 60 lands on the first second of
  // the next minute.
  p.seconds = 86400 * days_from_civil(*year, *month, *day) + 3600 * *hour + 60 * *minute + *second;
  if (n > 20) {
    std::string_view frac = t.substr(20, n - 21);
    int64_t f = 0;
    for (char c : frac) {
      if (c < '0' || c > '9') return std::nullopt;
      f = f * 10 + (c - '0');
    }
    // Scales the fraction to nanoseconds and keeps the weight of its last digit as the precision.
    // ".5" gives unit 100000000 and nanos 500000000; nine digits give unit 1 and are taken as they
    // are.
    int64_t unit = 1;
    for (size_t i = frac.size(); i < 9; ++i) unit *= 10;
    p.nanos = f * unit;
    p.unit = unit;
  }
  return p;
}

// ---- message model

namespace {

using json::Field;
using json::RecordSpec;
using json::Unknown;

// Stores a read value or passes its error on; on an error `out` keeps what it had, so the record
// readers can return the result directly from their switch.
template <typename T>
Result<void> assign(T& out, Result<T> r) {
  if (!r) return fail(std::move(r.error()));
  out = std::move(*r);
  return {};
}

// Optional members: null counts as absent.
template <typename T, typename F>
Result<void> assign_opt(std::optional<T>& out, Node v, F read) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  auto r = read(v);
  if (!r) return fail(std::move(r.error()));
  out = std::move(*r);
  return {};
}

// Text for members that are shown or compared as strings. The stream is parsed without UTF-8
// validation, so invalid bytes can get this far and are repaired here instead of failing the
// message.
Result<std::string> read_lossy(Node v) {
  if (!v.is_string()) return fail(json::invalid_type(v, "a string"));
  std::string_view s = v.string();
  // ASCII, as nearly every value is, needs no repair.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return std::string(s);
  return ostrem_platform::utf8_lossy(s);
}

// Used for paths, which may hold bytes that are not UTF-8: the repair made by read_lossy would
// change the name, and it would no longer match the file.
Result<std::string> read_raw(Node v) { return json::read_string(v); }

Result<StatMsg> read_stat(Node n) {
  // The callback's index `f` is the position in kFields, here and in the readers below, so the
  // table and the switch must be changed together.
  static constexpr Field kFields[] = {{"st_dev"}, {"st_ino"}, {"st_size"}, {"st_ctimespec", false}};
  static constexpr RecordSpec kSpec{"struct Stat", kFields, Unknown::Skip, 3};
  StatMsg s;
  auto r = json::read_record(n, kSpec, [&](size_t f, Node v) -> Result<void> {
    switch (f) {
      case 0:
        return assign(s.st_dev, json::read_int<uint64_t>(v));
      case 1:
        return assign(s.st_ino, json::read_int<uint64_t>(v));
      case 2:
        return assign(s.st_size, json::read_int<uint64_t>(v));
      default:
        return assign_opt(s.st_ctimespec, v, read_lossy);
    }
  });
  if (!r) return fail(std::move(r.error()));
  return s;
}

Result<Executable> read_executable(Node n) {
  static constexpr Field kFields[] = {{"path"}, {"path_truncated", false}, {"stat", false}};
  static constexpr RecordSpec kSpec{"struct Executable", kFields, Unknown::Skip, 1};
  Executable e;
  auto r = json::read_record(n, kSpec, [&](size_t f, Node v) -> Result<void> {
    switch (f) {
      case 0:
        return assign(e.path, read_raw(v));
      case 1:
        return assign(e.path_truncated, json::read_bool(v));
      default:
        return assign_opt(e.stat, v, read_stat);
    }
  });
  if (!r) return fail(std::move(r.error()));
  return e;
}

// The pid of an audit token: {"pid":...} (other members skipped), the one-element record
// array [pid], or the token's eight 32-bit words [w0..w7] with the pid as w5.
Result<uint32_t> read_token_pid(Node n) {
  // Eight elements mark the array form of the token; in [501,501,20,501,20,4242,100013,7001] five
  // steps from the first word reach 4242. It is tested before the record form, in whose array the
  // pid stands at position 0.
  if (n.is_array() && n.size() == 8) {
    Node w = n.first_child();
    for (int i = 0; i < 5; ++i) w = w.next_sibling();
    return json::read_int<uint32_t>(w);
  }
  static constexpr Field kFields[] = {{"pid"}};
  static constexpr RecordSpec kSpec{"struct Token", kFields, Unknown::Skip, 1};
  uint32_t pid = 0;
  auto r = json::read_record(n, kSpec, [&](size_t, Node v) -> Result<void> {
    return assign(pid, json::read_int<uint32_t>(v));
  });
  if (!r) return fail(std::move(r.error()));
  return pid;
}

Result<Proc> read_proc(Node n) {
  static constexpr Field kFields[] = {{"audit_token"},
                                      {"ppid", false},
                                      {"executable"},
                                      {"team_id", false},
                                      {"codesigning_flags", false},
                                      {"cs_validation_category", false},
                                      {"cdhash", false}};
  // ppid and codesigning_flags may be missing and then keep the defaults of Proc, but they go
  // through assign, so a null is not taken as absent the way it is for team_id,
  // cs_validation_category and cdhash.
  static constexpr RecordSpec kSpec{"struct Proc", kFields, Unknown::Skip, 3};
  Proc p;
  auto r = json::read_record(n, kSpec, [&](size_t f, Node v) -> Result<void> {
    switch (f) {
      case 0:
        return assign(p.pid, read_token_pid(v));
      case 1:
        return assign(p.ppid, json::read_int<uint32_t>(v));
      case 2:
        return assign(p.executable, read_executable(v));
      case 3:
        return assign_opt(p.team_id, v, read_lossy);
      case 4:
        return assign(p.codesigning_flags, json::read_int<uint32_t>(v));
      case 5:
        return assign_opt(p.cs_validation_category, v, json::read_int<int64_t>);
      default:
        return assign_opt(p.cdhash, v, read_lossy);
    }
  });
  if (!r) return fail(std::move(r.error()));
  return p;
}

Result<Exec> read_exec(Node n) {
  static constexpr Field kFields[] = {{"target"}, {"script", false}, {"image_cputype", false}};
  static constexpr RecordSpec kSpec{"struct Exec", kFields, Unknown::Skip, 1};
  Exec e;
  auto r = json::read_record(n, kSpec, [&](size_t f, Node v) -> Result<void> {
    switch (f) {
      case 0:
        return assign(e.target, read_proc(v));
      case 1:
        return assign_opt(e.script, v, read_executable);
      default:
        return assign_opt(e.image_cputype, v, json::read_int<int64_t>);
    }
  });
  if (!r) return fail(std::move(r.error()));
  return e;
}

// An event of another type, such as a fork, has no "exec" member and yields an empty optional
// rather than an error, so its message can still be accounted for.
Result<std::optional<Exec>> read_body(Node n) {
  static constexpr Field kFields[] = {{"exec", false}};
  static constexpr RecordSpec kSpec{"struct Body", kFields, Unknown::Skip, 0};
  std::optional<Exec> exec;
  auto r = json::read_record(
      n, kSpec, [&](size_t, Node v) -> Result<void> { return assign_opt(exec, v, read_exec); });
  if (!r) return fail(std::move(r.error()));
  return exec;
}

// The parts of a message that read_message looks at; everything else is parsed and skipped.
// Record members are selected by name and, for the record-as-array forms, by position.
using json::kWhole;
using json::Selection;
using Member = Selection::Member;

// The tables from here to kMessage mirror the kFields of the readers above. A member added to a
// reader must also be added here, by name and at the same position among the elements, or
// selective parsing would skip it and the reader would find it missing.
constexpr Member kStatMembers[] = {
    {"st_dev", &kWhole}, {"st_ino", &kWhole}, {"st_size", &kWhole}, {"st_ctimespec", &kWhole}};
constexpr const Selection* kStatElements[] = {&kWhole, &kWhole, &kWhole, &kWhole};
constexpr Selection kStat{kStatMembers, kStatElements};

constexpr Member kExecutableMembers[] = {
    {"path", &kWhole}, {"path_truncated", &kWhole}, {"stat", &kStat}};
constexpr const Selection* kExecutableElements[] = {&kWhole, &kWhole, &kStat};
constexpr Selection kExecutable{kExecutableMembers, kExecutableElements};

// {"pid":...}, [pid], or the eight words with the pid at index 5.
constexpr Member kTokenMembers[] = {{"pid", &kWhole}};
// Position 0 serves the [pid] form and position 5 the eight-word form; the null entries between
// them select nothing.
constexpr const Selection* kTokenElements[] = {&kWhole, nullptr, nullptr,
                                               nullptr, nullptr, &kWhole};
constexpr Selection kToken{kTokenMembers, kTokenElements};

constexpr Member kProcMembers[] = {{"audit_token", &kToken},
                                   {"ppid", &kWhole},
                                   {"executable", &kExecutable},
                                   {"team_id", &kWhole},
                                   {"codesigning_flags", &kWhole},
                                   {"cs_validation_category", &kWhole},
                                   {"cdhash", &kWhole}};
constexpr const Selection* kProcElements[] = {&kToken, &kWhole, &kExecutable, &kWhole,
                                              &kWhole, &kWhole, &kWhole};
constexpr Selection kProc{kProcMembers, kProcElements};

constexpr Member kExecMembers[] = {
    {"target", &kProc}, {"script", &kExecutable}, {"image_cputype", &kWhole}};
constexpr const Selection* kExecElements[] = {&kProc, &kExecutable, &kWhole};
constexpr Selection kExec{kExecMembers, kExecElements};

constexpr Member kBodyMembers[] = {{"exec", &kExec}};
constexpr const Selection* kBodyElements[] = {&kExec};
constexpr Selection kBody{kBodyMembers, kBodyElements};

constexpr Member kMessageMembers[] = {{"seq_num", &kWhole}, {"time", &kWhole}, {"event", &kBody}};
constexpr const Selection* kMessageElements[] = {&kWhole, &kWhole, &kBody};
constexpr Selection kMessage{kMessageMembers, kMessageElements};

}  // namespace

const json::Selection& message_selection() { return kMessage; }

// Sequence number and time are optional, since account copes without either; "event" is required.
// The strings are copied into the Message, which is why the parsed document can be reused
// afterwards.
Result<Message> read_message(Node root) {
  static constexpr Field kFields[] = {{"seq_num", false}, {"time", false}, {"event"}};
  static constexpr RecordSpec kSpec{"struct Message", kFields, Unknown::Skip, 3};
  Message m;
  auto r = json::read_record(root, kSpec, [&](size_t f, Node v) -> Result<void> {
    switch (f) {
      case 0:
        return assign_opt(m.seq_num, v, json::read_int<uint64_t>);
      case 1:
        return assign_opt(m.time, v, read_lossy);
      default:
        return assign(m.exec, read_body(v));
    }
  });
  if (!r) return fail(std::move(r.error()));
  return m;
}

// ---- builder

namespace {

// A change time that is absent or cannot be parsed leaves only that field empty; device, inode and
// size are still reported.
std::optional<FileStat> file_stat(const std::optional<StatMsg>& s) {
  if (!s) return std::nullopt;
  FileStat f{s->st_dev, s->st_ino, s->st_size, std::nullopt};
  if (s->st_ctimespec) f.st_ctimespec = rfc3339(*s->st_ctimespec);
  return f;
}

// Takes the path out of `e` (its other members stay).
std::string image_path(Executable&& e) {
  // The prefix keeps a cut-off path from passing for a complete one: "<truncated>/Users/a" no
  // longer starts with a slash.
  if (e.path_truncated) return "<truncated>" + e.path;
  return std::move(e.path);
}

}  // namespace

// Appends the target and then, if the exec ran a script, the script, both with the same pid, ppid
// and time. The caller must have checked that message.exec is set, and the message is used up
// afterwards. Without a parsed time, `ts` keeps its default.
void add_observations(Message&& message, const std::optional<ParsedTime>& time,
                      std::vector<ObservedExec>& out) {
  Exec& exec = *message.exec;
  ObservedExec common;
  common.pid = exec.target.pid;
  common.ppid = exec.target.ppid;
  if (time) common.ts = time->seconds;

  std::optional<std::string> arch;
  // An absent CPU type equals neither constant, so it leaves `arch` empty, as does any other type.
  // The value 16777228 is 0x100000c and gives "arm64".
  if (exec.image_cputype == 0x1000007) arch = "x86_64";
  if (exec.image_cputype == 0x100000c) arch = "arm64";

  ObservedExec target = common;
  target.image_path = image_path(std::move(exec.target.executable));
  Facts facts;
  facts.team_id = std::move(exec.target.team_id);
  facts.codesigning_flags = exec.target.codesigning_flags;
  facts.cs_validation_category = exec.target.cs_validation_category;
  facts.cdhash = std::move(exec.target.cdhash);
  // The architecture is reported only together with a cdhash; without one it stays empty even when
  // the CPU type is known.
  if (facts.cdhash) facts.arch = std::move(arch);
  facts.stat = file_stat(exec.target.executable.stat);
  target.detail = std::move(facts);
  out.push_back(std::move(target));

  if (exec.script) {
    ObservedExec script = std::move(common);
    script.image_path = image_path(std::move(*exec.script));
    // The signing facts in the message describe the target, not the script file, so the script's
    // record carries its file status alone.
    Facts sf;
    sf.stat = file_stat(exec.script->stat);
    script.detail = std::move(sf);
    out.push_back(std::move(script));
  }
}

// ---- reader

std::optional<ParsedTime> StreamState::account(const Message& message) {
  Nanos event_ns = 0;
  std::optional<ParsedTime> t;
  if (message.time) t = rfc3339(*message.time);
  if (t) {
    event_ns = static_cast<Nanos>(t->seconds) * 1'000'000'000 + t->nanos;
  } else {
    // The wall clock stands in only for the pruning of stamps; the empty `t` is still returned, so
    // the record does not present the reading time as the event's own.
    event_ns = wall_clock_ns();
  }

  if (message.seq_num) {
    uint64_t seq = *message.seq_num;
    // `seq > last` first, so the difference never wraps.
    uint64_t gap = last_seq_ && seq > *last_seq_ ? seq - *last_seq_ - 1 : 0;
    // Called even for a gap of 0, since it also prunes old stamps. It needs the time of the
    // previous message, so prev_ns_ is updated only after it.
    uint64_t own = own_.drain(prev_ns_, gap);
    if (gap > own) counts_.kernel_dropped.fetch_add(gap - own, std::memory_order_relaxed);
    last_seq_ = seq;
  }
  prev_ns_ = event_ns;
  return t;
}

namespace {

// Records handed to the queue at once at most (about as many messages as one read brings).
constexpr size_t kBatch = 64;

// Every malformed message is counted, but described only at debug level, so a stream of bad lines
// does not flood the log.
void note_malformed(Counts& counts, const Error& error) {
  counts.malformed.fetch_add(1, std::memory_order_relaxed);
  ostrem_platform::log::debug(kTarget, "malformed eslogger message", {{"error", error.one_line()}});
}

}  // namespace

void read_events(ostrem_platform::UniqueFd out, ExecSender tx, std::shared_ptr<Counts> counts,
                 OwnExecs& own_execs, const ReadSettings& settings) {
  // A burst waits in a 1 MiB pipe rather than stopping the logger, and each read brings more
  // (the system's default limit for an unprivileged process; anything else keeps its size).
  (void)::fcntl(out.get(), F_SETPIPE_SZ, 1 << 20);
  json::ParseOptions options;
  // Paths can contain any bytes, and validation would reject the whole message for one of them;
  // read_lossy repairs the other strings later.
  options.validate_utf8 = false;
  options.max_depth = settings.max_depth;
  if (settings.parsing == Parsing::Selective) options.select = &kMessage;
  // The bytes are taken out of the pipe on a thread of the reader's own while this one parses.
  json::StreamReader reader(out.get(), options, settings.buffer_bytes, settings.read_ahead);
  reader.set_value_limit(settings.value_limit);

  // Records are handed to the queue in batches, one lock and at most one wake-up of the pump
  // each: when a batch is full, and whenever the reader has parsed all it has read and is about
  // to read again (so nothing waits here for the logger's next message). A record that finds
  // the queue full is counted when its batch is offered.
  std::vector<ObservedExec> pending;
  pending.reserve(kBatch);
  bool gone = false;
  // Offers the batch without waiting for room, so a slow pump costs records, which are counted,
  // instead of stalling the reader. The loop relies on try_send_all to take the records out of
  // `pending`, as nothing here clears it.
  auto hand_on = [&] {
    auto r = tx.try_send_all(pending);
    if (r.full > 0) counts->queue_dropped.fetch_add(r.full, std::memory_order_relaxed);
    gone = r.disconnected;
    return !gone;
  };
  reader.set_before_read(hand_on);

  StreamState state(*counts, own_execs);
  for (;;) {
    auto next = reader.next();
    // hand_on can run inside next(), so a vanished receiver is checked before the result is looked
    // at.
    if (gone) return;
    if (!next) {
      // Only malformed input can be skipped line by line; any other failure ends the stream like a
      // regular end, and the last batch is still offered.
      if (next.error().kind != json::StreamReader::Failure::Malformed) break;
      note_malformed(*counts, next.error().error);
      if (!reader.skip_line()) break;
      continue;
    }
    if (!*next) break;
    auto message = read_message((*next)->root());
    // Must follow read_message, whose nodes refer to this document; the message itself holds
    // copies.
    reader.recycle(std::move(**next));
    if (!message) {
      note_malformed(*counts, message.error());
      // The value was valid JSON of the wrong shape; the rest of its line is dropped so that
      // reading resumes at the next message.
      if (!reader.skip_line()) break;
      continue;
    }
    auto time = state.account(*message);
    // Other events stop here, after account has seen their sequence numbers; skipping them earlier
    // would make each one look like a gap.
    if (!message->exec) continue;
    add_observations(std::move(*message), time, pending);
    // The test is >= because one message can add two records: 63 pending and a script exec make
    // 65.
    if (pending.size() >= kBatch && !hand_on()) return;
  }
  // Offers the last, partly filled batch, unless the receiver is already gone.
  if (!gone) hand_on();
}

// Returns only once the pipe ends or a read fails, so it needs a thread of its own while the
// logger runs. With `keep` at 4096 and 10000 bytes written, the first 4096 are returned and 5904
// are read and discarded.
std::string read_stderr(ostrem_platform::UniqueFd err, size_t keep) {
  std::string kept(keep, '\0');
  size_t have = 0;
  bool ended = false;
  while (have < keep) {
    ssize_t r = ::read(err.get(), kept.data() + have, keep - have);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) ended = true;
    if (r <= 0) break;
    have += static_cast<size_t>(r);
  }
  kept.resize(have);
  // Drain the rest so that a talkative logger never blocks on a full pipe.
  char discard[8192];
  while (!ended) {
    ssize_t r = ::read(err.get(), discard, sizeof discard);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
  }
  return kept;
}

}  // namespace ostrem_enforcer::backend::eslogger
