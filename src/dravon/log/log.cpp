/*
 * Holds the one process-wide sink pointer and the maximum level. set_sink installs a sink only
 * once, while replace_sink overwrites whatever is there. enabled and dispatch load the pointer, so
 * a record reaches a sink only while one is installed.
 */
#include "dravon/log/log.hpp"

namespace dravon::log {

namespace detail {
std::atomic<std::uint8_t> g_max_level{0};
}

namespace {
std::atomic<Sink*> g_sink{nullptr};
}

bool set_sink(Sink* sink, Level max_level) {
  Sink* expected = nullptr;
  // The compare-exchange from null lets only the first installer win. A later call sees a non-null
  // sink and returns false without touching the level.
  if (!g_sink.compare_exchange_strong(expected, sink)) return false;
  detail::g_max_level.store(static_cast<std::uint8_t>(max_level));
  return true;
}

void replace_sink(Sink* sink, Level max_level) {
  g_sink.store(sink);
  detail::g_max_level.store(static_cast<std::uint8_t>(max_level));
}

Sink* current_sink() { return g_sink.load(); }

bool enabled(Level level, std::string_view target) {
  Sink* s = g_sink.load(std::memory_order_acquire);
  return s != nullptr && s->enabled(level, target);
}

namespace detail {
void dispatch(Level level, std::string_view target, std::string_view message) {
  if (Sink* s = g_sink.load(std::memory_order_acquire)) s->write(level, target, message);
}
}  // namespace detail

}  // namespace dravon::log
