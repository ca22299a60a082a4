#pragma once

#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace velkaro {

enum class LogKind { ordinary, debug };

// A line's weight, as sd-daemon(3) numbers them. Debug lines are always debug.
enum class LogPriority { error = 3, warning = 4, info = 6, debug = 7 };

// Writes one whole line with the kind's prefix, by a single write under the log's lock. When the
// output is the journal, the line starts with its priority ("<3>"), which the journal takes off
// and keeps as the entry's level.
void WriteLogLine(LogKind kind, std::string_view message, LogPriority priority = LogPriority::info);

// Where both logs go; standard error until start-up points them at standard output. Whether fd
// is the journal is told by JOURNAL_STREAM, the device and inode a service manager gives the
// stream it connects.
void SetLogOutput(int fd);

namespace detail {
template <class... Values> std::string JoinWithBlanks(const Values &...values) {
  fmt::memory_buffer line;
  std::string_view separator;
  ((fmt::format_to(std::back_inserter(line), "{}{}", separator, values), separator = " "), ...);
  return fmt::to_string(line);
}
} // namespace detail

// The ordinary log: Printf and Println for what happens, Error* for a failure of the server's own
// (a port, a reload, a file), Warn* for one of a client or a destination.
namespace log {
template <class... Args> void Printf(fmt::format_string<Args...> format, Args &&...args) {
  WriteLogLine(LogKind::ordinary, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Values> void Println(const Values &...values) {
  WriteLogLine(LogKind::ordinary, detail::JoinWithBlanks(values...));
}

template <class... Args> void Errorf(fmt::format_string<Args...> format, Args &&...args) {
  WriteLogLine(LogKind::ordinary, fmt::format(format, std::forward<Args>(args)...),
               LogPriority::error);
}

template <class... Values> void Errorln(const Values &...values) {
  WriteLogLine(LogKind::ordinary, detail::JoinWithBlanks(values...), LogPriority::error);
}

template <class... Args> void Warnf(fmt::format_string<Args...> format, Args &&...args) {
  WriteLogLine(LogKind::ordinary, fmt::format(format, std::forward<Args>(args)...),
               LogPriority::warning);
}

template <class... Values> void Warnln(const Values &...values) {
  WriteLogLine(LogKind::ordinary, detail::JoinWithBlanks(values...), LogPriority::warning);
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

} // namespace velkaro
