#pragma once
// Builders of logger messages shaped like the real exec events (about 3 KB each, with the many
// members the daemon skips), for the tests, the fuzz seeds and the benchmark.

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace ostrem_enforcer::backend::eslogger::fixture {

// A JSON string of `bytes`: '"', '\\' and controls escaped, every other byte left raw.
inline std::string json_string(std::string_view bytes) {
  std::string out = "\"";
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// The message version decides the audit-token form: 9 writes objects, 10 arrays of the eight
// 32-bit words of the token.
inline std::string audit_token(int version, uint32_t pid, uint32_t pidversion = 7001) {
  if (version >= 10) return fmt::format("[501,501,20,501,20,{},100013,{}]", pid, pidversion);
  return fmt::format(
      R"({{"asid":100013,"auid":501,"egid":20,"euid":501,"pid":{},"pidversion":{},"rgid":20,"ruid":501}})",
      pid, pidversion);
}

struct Stat {
  uint64_t dev = 16777231;
  uint64_t ino = 1152921500312463392ULL;
  uint64_t size = 154352;
  // The raw JSON of st_ctimespec: a quoted time, null, or empty to leave the key out.
  std::string ctime_json = R"("2024-04-17T07:10:04.000000000Z")";
};

inline std::string stat_json(const Stat& s) {
  std::string ctime = s.ctime_json.empty() ? "" : fmt::format(R"("st_ctimespec":{},)", s.ctime_json);
  return fmt::format(
      R"({{"st_blocks":288,"st_blksize":4096,"st_rdev":0,"st_dev":{},"st_uid":0,"st_gid":0,)"
      R"("st_ino":{},"st_birthtimespec":"2024-04-17T07:10:04.000000000Z","st_flags":524320,)"
      R"("st_nlink":1,"st_mtimespec":"2024-04-17T07:10:04.000000000Z",{})"
      R"("st_atimespec":"2024-04-17T07:10:04.000000000Z","st_size":{},"st_gen":0,"st_mode":33261}})",
      s.dev, s.ino, ctime, s.size);
}

struct Executable {
  std::string path = "/bin/ls";  // raw bytes
  bool truncated = false;
  std::optional<Stat> stat = Stat{};
};

inline std::string executable_json(const Executable& e) {
  std::string stat = e.stat ? stat_json(*e.stat) : "null";
  return fmt::format(R"({{"path_truncated":{},"stat":{},"path":{}}})",
                     e.truncated ? "true" : "false", stat, json_string(e.path));
}

struct Exec {
  int version = 9;
  std::optional<uint64_t> seq = 1;
  std::string time = "2024-05-01T09:30:00.123456789Z";
  uint32_t pid = 4242;
  uint32_t ppid = 1;
  Executable target;
  std::optional<Executable> script;
  // Raw JSON of the signing facts; empty leaves the key out.
  std::string team_id = "null";
  std::string codesigning_flags = "570522385";  // 0x22010311: signed, valid, hard, kill, runtime
  std::string cs_validation_category = "1";
  std::string cdhash = R"("0B7C1A3F6D5E4C2B1A09F8E7D6C5B4A392817065")";
  std::string image_cputype = "16777228";  // 0x100000c
};

inline std::string member(std::string_view key, const std::string& raw) {
  if (raw.empty()) return "";
  return fmt::format(R"("{}":{},)", key, raw);
}

// One exec message as the logger writes it on one line (no line feed).
inline std::string exec_message(const Exec& x) {
  std::string proc_common = fmt::format(
      R"("start_time":"2024-05-01T09:30:00.100000Z","is_es_client":false,"session_id":100013,)"
      R"("group_id":{},"original_ppid":{},"tty":null,"is_platform_binary":true,)"
      R"("signing_id":"com.example.tool","parent_audit_token":{},"responsible_audit_token":{},)",
      x.pid, x.ppid, audit_token(x.version, x.ppid, 1), audit_token(x.version, x.ppid, 1));
  std::string target = fmt::format(
      R"({{{}"audit_token":{},"ppid":{},{}{}{}{}"executable":{}}})", proc_common,
      audit_token(x.version, x.pid), x.ppid, member("codesigning_flags", x.codesigning_flags),
      member("team_id", x.team_id), member("cs_validation_category", x.cs_validation_category),
      member("cdhash", x.cdhash), executable_json(x.target));
  std::string instigator = fmt::format(
      R"({{{}"audit_token":{},"ppid":1,"codesigning_flags":570522385,"team_id":null,)"
      R"("cs_validation_category":1,"cdhash":"4E1C0D3A8B7F6E5D4C3B2A1908F7E6D5C4B3A291",)"
      R"("executable":{{"path_truncated":false,"stat":{},"path":"/bin/zsh"}}}})",
      proc_common, audit_token(x.version, x.ppid), stat_json(Stat{}));
  std::string script = x.script ? executable_json(*x.script) : "null";
  std::string exec = fmt::format(
      R"({{"dyld_exec_path":{},"script":{},"target":{},{})"
      R"("args":["ls","-la","/Users/someone/Library/Application Support"],)"
      R"("env":["PATH=/usr/bin:/bin:/usr/sbin:/sbin","HOME=/Users/someone","SHELL=/bin/zsh","LANG=en_US.UTF-8"],)"
      R"("cwd":{{"path_truncated":false,"stat":{},"path":"/Users/someone"}},)"
      R"("fds":[{{"fdtype":1,"fd":0}},{{"fdtype":1,"fd":1}},{{"fdtype":1,"fd":2}}],"last_fd":2,)"
      R"("image_cpusubtype":-2147483646}})",
      json_string(x.target.path), script, target, member("image_cputype", x.image_cputype),
      stat_json(Stat{}));
  std::string seq = x.seq ? fmt::format(R"("seq_num":{},)", *x.seq) : "";
  return fmt::format(
      R"({{"schema_version":1,"mach_time":91919191919,"event_type":9,"thread":{{"thread_id":1234567}},)"
      R"("version":{},{}"process":{},"action_type":1,"action":{{"result":{{"result_type":0,)"
      R"("result":{{"auth":0}}}}}},"global_seq_num":{},"time":{},"event":{{"exec":{}}}}})",
      x.version, seq, instigator, x.seq.value_or(0) + 1000, json_string(x.time), exec);
}

// An exec message with the given sequence number, pid and target path.
inline std::string exec_at(uint64_t seq, uint32_t pid = 4242, std::string path = "/bin/ls") {
  Exec x;
  x.seq = seq;
  x.pid = pid;
  x.target.path = std::move(path);
  return exec_message(x);
}

// An exec message of `path` whose target carries the file's status as it is now (an empty
// message when there is none): device (as a signed 32-bit number), inode, size and change time.
inline std::string exec_for(uint64_t seq, uint32_t pid, const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  Exec x;
  x.seq = seq;
  x.pid = pid;
  x.target.path = path;
  x.target.stat->dev = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(st.st_dev)));
  x.target.stat->ino = st.st_ino;
  x.target.stat->size = static_cast<uint64_t>(st.st_size);
  struct tm utc;
  ::gmtime_r(&st.st_ctim.tv_sec, &utc);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &utc);
  x.target.stat->ctime_json = fmt::format("\"{}.{:09}Z\"", date, st.st_ctim.tv_nsec);
  return exec_message(x);
}

// A message of another event type (no exec).
inline std::string other_message(uint64_t seq, std::string_view time) {
  return fmt::format(
      R"({{"schema_version":1,"event_type":14,"version":9,"seq_num":{},"time":{},"event":{{"fork":{{"child":{{}}}}}}}})",
      seq, json_string(time));
}

}  // namespace ostrem_enforcer::backend::eslogger::fixture
