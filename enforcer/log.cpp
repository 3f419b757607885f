#include "enforcer/log.hpp"

#include <memory>
#include <mutex>

#include <spdlog/spdlog.h>

namespace ostrem_enforcer::log {

namespace {

std::mutex g_mutex;
std::shared_ptr<const Sink> g_sink;

void default_sink(Level level, std::string_view message, std::span<const Field> fields) {
  std::string line(message);
  for (const auto& f : fields) line += fmt::format(" {}={}", f.name, f.value);
  spdlog::level::level_enum lvl = spdlog::level::info;
  switch (level) {
    case Level::Error: lvl = spdlog::level::err; break;
    case Level::Warn: lvl = spdlog::level::warn; break;
    case Level::Info: lvl = spdlog::level::info; break;
    case Level::Debug: lvl = spdlog::level::debug; break;
    case Level::Trace: lvl = spdlog::level::trace; break;
  }
  spdlog::log(lvl, "{}", line);
}

}  // namespace

void set_sink(Sink sink) {
  std::lock_guard lock(g_mutex);
  g_sink = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(g_mutex);
    sink = g_sink;
  }
  const std::span<const Field> span(fields.begin(), fields.size());
  if (sink) {
    (*sink)(level, target, message, span);
  } else {
    default_sink(level, message, span);
  }
}

}  // namespace ostrem_enforcer::log
