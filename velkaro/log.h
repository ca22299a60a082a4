#pragma once

#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace velkaro {

enum class LogKind { ordinary, debug };

// Writes one whole line with the kind's prefix, by a single write under the log's lock.
void WriteLogLine(LogKind kind, std::string_view message);

// Where both logs go; standard error until start-up points them at standard output.
void SetLogOutput(int fd);

namespace detail {
template <class... Values> std::string JoinWithBlanks(const Values &...values) {
  fmt::memory_buffer line;
  std::string_view separator;
  ((fmt::format_to(std::back_inserter(line), "{}{}", separator, values), separator = " "), ...);
  return fmt::to_string(line);
}
} // namespace detail

// The ordinary log.
namespace log {
template <class... Args> void Printf(fmt::format_string<Args...> format, Args &&...args) {
  WriteLogLine(LogKind::ordinary, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Values> void Println(const Values &...values) {
  WriteLogLine(LogKind::ordinary, detail::JoinWithBlanks(values...));
}
} // namespace log

// A debug switch: its calls write a "[DEBUG] " line while it is on and cost a test when off.
class DebugLog {
public:
  constexpr DebugLog(bool on = false) : on_(on) {}
  explicit operator bool() const { return on_; }

  template <class... Args> void Printf(fmt::format_string<Args...> format, Args &&...args) const {
    if (on_)
      WriteLogLine(LogKind::debug, fmt::format(format, std::forward<Args>(args)...));
  }

  template <class... Values> void Println(const Values &...values) const {
    if (on_)
      WriteLogLine(LogKind::debug, detail::JoinWithBlanks(values...));
  }

private:
  bool on_;
};

// The library's switch, copied from the command's at start-up before any other task runs.
extern DebugLog Debug;

} // namespace velkaro
