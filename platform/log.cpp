/*
 * Routes log events to one process-wide sink, which starts as a stderr writer and can be swapped
 * at run time. Logging calls copy the shared pointer under a mutex and use the sink after
 * releasing it, so sinks may be entered by several threads at once and do their own locking.
 */
#include "platform/log.hpp"

#include <cstdio>

namespace ostrem_platform::log {

namespace {

class StderrSink : public Sink {
 public:
  bool enabled(Level level, std::string_view) const override { return level >= Level::Info; }
  void write(const Event& e) override {
    std::string line = fmt::format("{:>5} {}", level_name(e.level), e.message);
    for (const auto& f : e.fields) line += fmt::format(" {}={}", f.name, f.value);
    line += '\n';
    // The line is built before locking and written in one call, so threads sharing this sink don't
    // mix their output.
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }

 private:
  std::mutex mu_;
};

std::mutex& sink_mutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<Sink>& sink_slot() {
  static std::shared_ptr<Sink> sink = std::make_shared<StderrSink>();
  return sink;
}

// Returning a copy keeps the sink alive through a write even if set_sink replaces it meanwhile.
std::shared_ptr<Sink> current() {
  std::lock_guard lock(sink_mutex());
  return sink_slot();
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "?";
}

// After the swap the parameter holds the old sink, handed back for restoring. Null turns logging
// off.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(sink_mutex());
  std::swap(sink_slot(), sink);
  return sink;
}

bool enabled(Level level, std::string_view target) {
  auto sink = current();
  return sink && sink->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  auto sink = current();
  if (!sink || !sink->enabled(level, target)) return;
  sink->write(Event{level, target, message, std::span<const Field>(fields.begin(), fields.size())});
}

// With duplicate names the first match wins; the pointer is into this object's fields.
const std::string* Captured::field(std::string_view name) const {
  for (const auto& [k, v] : fields)
    if (k == name) return &v;
  return nullptr;
}

void CaptureSink::write(const Event& e) {
  Captured c{e.level, std::string(e.target), std::string(e.message), {}};
  for (const auto& f : e.fields) c.fields.emplace_back(std::string(f.name), f.value);
  std::lock_guard lock(mu_);
  events_.push_back(std::move(c));
}

std::vector<Captured> CaptureSink::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<Captured> CaptureSink::with_message(std::string_view message) const {
  std::vector<Captured> out;
  std::lock_guard lock(mu_);
  for (const auto& e : events_)
    if (e.message == message) out.push_back(e);
  return out;
}

ScopedCapture::ScopedCapture() : sink_(std::make_shared<CaptureSink>()) {
  previous_ = set_sink(sink_);
}

// Nested captures must end in reverse order, or a stale sink gets reinstalled.
ScopedCapture::~ScopedCapture() { set_sink(std::move(previous_)); }

}  // namespace ostrem_platform::log
