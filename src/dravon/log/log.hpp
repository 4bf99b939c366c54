// A small logging facade. Components log under a target named after their
// namespace ("dravon::decode::protobuf"); one process-wide sink (installed by
// the binding) receives the records. The level is checked before anything is
// formatted, so a disabled record costs one relaxed load.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace dravon::log {

// Lower value = more severe. Off admits nothing.
enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

class Sink {
 public:
  virtual ~Sink() = default;
  // Whether a record of this level for this target would be kept.
  virtual bool enabled(Level level, std::string_view target) = 0;
  virtual void write(Level level, std::string_view target, std::string_view message) = 0;
};

// Installs the process-wide sink and the global maximum level. Fails (returns
// false) when a sink is already installed.
bool set_sink(Sink* sink, Level max_level);
// Replaces whatever sink is installed (tests capture records this way).
void replace_sink(Sink* sink, Level max_level);
Sink* current_sink();

namespace detail {
extern std::atomic<std::uint8_t> g_max_level;
void dispatch(Level level, std::string_view target, std::string_view message);
}  // namespace detail

inline bool level_admitted(Level level) {
  return static_cast<std::uint8_t>(level) <=
         detail::g_max_level.load(std::memory_order_relaxed);
}

// Returns true when a record at `level` for `target` would reach the sink.
bool enabled(Level level, std::string_view target);

}  // namespace dravon::log

// DRAVON_LOG(level, target, expr): `expr` (a std::string expression) is only
// evaluated when the record would be kept.
#define DRAVON_LOG(level, target, expr)                                         \
  do {                                                                          \
    if (::dravon::log::level_admitted(level) && ::dravon::log::enabled(level, target)) \
      ::dravon::log::detail::dispatch(level, target, (expr));                   \
  } while (0)
