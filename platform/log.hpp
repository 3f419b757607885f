#pragma once
// The process's structured log: leveled events with a target namespace, a message and named
// fields. Libraries write through this facade; the program installs the sink that filters and
// formats (the daemon's own line layout and filter directives), tests install a capturing one.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace ostrem_platform::log {

enum class Level : uint8_t { Trace, Debug, Info, Warn, Error };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

// One named field; the value is formatted with fmt at construction.
struct Field {
  template <typename T>
  Field(std::string_view field_name, const T& v) : name(field_name), value(fmt::to_string(v)) {}
  Field(std::string_view field_name, std::string v) : name(field_name), value(std::move(v)) {}
  Field(std::string_view field_name, const char* v) : name(field_name), value(v) {}

  std::string_view name;
  std::string value;
};

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

// Where events go. Called from any thread; implementations do their own locking.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(const Event& event) = 0;
};

// Replaces the process's sink and returns the previous one. The initial sink writes INFO and
// above to standard error as "LEVEL message name=value ...".
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  write(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  write(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  write(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  write(Level::Debug, target, message, fields);
}

// An owned copy of one event, as a capturing sink keeps it.
struct Captured {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;

  // The value of the named field, or nothing.
  const std::string* field(std::string_view name) const;
};

// Keeps every event of every level; for tests.
class CaptureSink : public Sink {
 public:
  bool enabled(Level, std::string_view) const override { return true; }
  void write(const Event& event) override;
  std::vector<Captured> events() const;
  // Events whose message equals `message`.
  std::vector<Captured> with_message(std::string_view message) const;

 private:
  mutable std::mutex mu_;
  std::vector<Captured> events_;
};

// Installs a CaptureSink for the lifetime of this object and restores the previous sink.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  CaptureSink& sink() { return *sink_; }

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<Sink> previous_;
};

}  // namespace ostrem_platform::log
