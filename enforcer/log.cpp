/*
 * Turns a log event into one line on standard output. The filter answers whether a level and
 * target pass, and write does not ask it again. write lays out message and fields as an escaped
 * body and hands that to a spdlog logger, whose sink calls the formatter to put time and level in
 * front and the line end behind. format_line joins the same two layout steps without spdlog, so a
 * change to either step shows in both. Filter and colour choice are fixed when the sink is built.
 */
#include "enforcer/log.hpp"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace ostrem_enforcer::log {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  // Reached only by a value outside the enumerators; the level is then written without a colour of
  // its own.
  return "";
}

// Control characters would let a logged path forge lines or terminal escapes: they are shown
// escaped instead.
void append_escaped(std::string& out, std::string_view text) {
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up are negative and would count as control characters;
    // the cast lets UTF-8 text pass unchanged.
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out.push_back(ch);
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c); break;
    }
  }
}

// Escapes message and values piece by piece and adds the colour codes around them; escaping the
// finished string would turn the codes themselves into visible text. The value follows the last
// reset, so it has the terminal's normal style.
std::string format_body(std::string_view message, std::span<const Field> fields, bool colour) {
  std::string out;
  append_escaped(out, message);
  for (const Field& f : fields) {
    out.push_back(' ');
    if (colour) {
      fmt::format_to(std::back_inserter(out), "{}{}{}{}={}", kItalic, f.name, kReset, kDim, kReset);
    } else {
      out += f.name;
      out.push_back('=');
    }
    append_escaped(out, f.value);
  }
  return out;
}

void format_prefix(std::chrono::system_clock::time_point time, Level level, bool colour,
                   std::string& out) {
  using namespace std::chrono;
  auto since = time.time_since_epoch();
  // floor rounds towards the past, also before 1970, so the remainder in micros stays within 0 to
  // 999999 and fits its six digits.
  auto secs = floor<seconds>(since);
  auto micros = duration_cast<microseconds>(since - secs).count();
  time_t t = static_cast<time_t>(secs.count());
  struct tm tm {};
  // gmtime_r fills the caller's own struct, so threads logging at once do not share a buffer as
  // they could with gmtime.
  gmtime_r(&t, &tm);
  // struct tm counts years from 1900 and months from 0: January 2025 arrives as 125 and 0.
  auto stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  // Padding comes before colouring, as a width applied to the coloured text would count the escape
  // codes too. WARN becomes " WARN".
  auto name = fmt::format("{:>5}", level_name(level));
  if (colour) {
    fmt::format_to(std::back_inserter(out), "{}{}{} {}{}{} ", kDim, stamp, kReset,
                   level_colour(level), name, kReset);
  } else {
    fmt::format_to(std::back_inserter(out), "{} {} ", stamp, name);
  }
}

Level from_spdlog(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace: return Level::Trace;
    case spdlog::level::debug: return Level::Debug;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::warn: return Level::Warn;
    // Takes err and also critical and off, which have no level of their own here.
    default: return Level::Error;
  }
}

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  return spdlog::level::err;
}

// Writes the time stamp and level before the body that `write` already laid out.
class LineFormatter final : public spdlog::formatter {
 public:
  explicit LineFormatter(bool colour) : colour_(colour) {}
  // Appends to the buffer of spdlog. The payload is copied as it stands because format_body has
  // escaped it, and the line end is added here, so the body must not bring one.
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    std::string prefix;
    format_prefix(msg.time, from_spdlog(msg.level), colour_, prefix);
    dest.append(prefix.data(), prefix.data() + prefix.size());
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
  }
  // spdlog asks for a clone when it needs a further formatter of the same kind; the colour choice
  // is the only state to carry over.
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>(colour_);
  }

 private:
  bool colour_;
};

// Filters with the directives, lays the event out and hands the line to spdlog's stdout sink
// (which serialises writers and flushes each line).
class LineSink final : public ostrem_platform::log::Sink {
 public:
  LineSink(Filter filter, bool colour) : filter_(std::move(filter)), colour_(colour) {
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    sink->set_formatter(std::make_unique<LineFormatter>(colour));
    logger_ = std::make_shared<spdlog::logger>("ostrem", std::move(sink));
    // A spdlog logger starts at info and would drop debug and trace events that the filter had let
    // through.
    logger_->set_level(spdlog::level::trace);
    logger_->flush_on(spdlog::level::trace);
  }
  bool enabled(Level level, std::string_view target) const override {
    return filter_.enabled(level, target);
  }
  void write(const ostrem_platform::log::Event& e) override {
    std::string body = format_body(e.message, e.fields, colour_);
    // The body goes in as finished text, not as a format string, so braces in a logged path stay
    // literal.
    logger_->log(to_spdlog(e.level), spdlog::string_view_t(body.data(), body.size()));
  }

 private:
  Filter filter_;
  bool colour_;
  std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace

void install(Filter filter, bool colour) {
  ostrem_platform::log::set_sink(std::make_shared<LineSink>(std::move(filter), colour));
}

void install_from_env() {
  // An unset variable reaches from_env as null, which it takes as the default filter.
  install(Filter::from_env(std::getenv("OSTREM_LOG")), isatty(STDOUT_FILENO) == 1);
}

std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view message, std::span<const Field> fields, bool colour) {
  std::string out;
  format_prefix(time, level, colour, out);
  out += format_body(message, fields, colour);
  out.push_back('\n');
  return out;
}

}  // namespace ostrem_enforcer::log
