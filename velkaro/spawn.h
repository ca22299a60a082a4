#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace velkaro {

// What an exception says, for the log; "unknown exception" when it is no std::exception.
std::string ExceptionText(const std::exception_ptr &failure);

// Writes "<task> failed: <what>" to the ordinary log.
void LogFailure(std::string_view task, const std::exception_ptr &failure);

// The completion handler of every co_spawn: an exception the coroutine let out is logged as
// LogFailure does, and then onFailure runs, so that no task ends without a word and what it
// held is given back or started again. A result the coroutine returns is dropped. The task's name
// is a fixed text, so that a connection's spawn costs no allocation for it.
template <class OnFailure> class LoggedEnd {
public:
  LoggedEnd(const char *task, OnFailure onFailure)
      : task_(task), onFailure_(std::move(onFailure)) {}

  template <class... Result> void operator()(std::exception_ptr failure, Result &&...) {
    if (!failure)
      return;
    LogFailure(task_, failure);
    onFailure_();
  }

private:
  const char *task_;
  OnFailure onFailure_;
};

template <class OnFailure> auto Logged(const char *task, OnFailure onFailure) {
  return LoggedEnd<OnFailure>(task, std::move(onFailure));
}

inline auto Logged(const char *task) {
  return Logged(task, [] {});
}

} // namespace velkaro
