/*
 * Gets an exception's text by rethrowing it, as an exception_ptr offers no direct access to what
 * it holds.
 */
#include "velkaro/spawn.h"

#include <new>
#include <stdexcept>

#include "velkaro/log.h"

namespace velkaro {

std::string ExceptionText(const std::exception_ptr &failure) {
  try {
    // failure must not be null; LoggedEnd returns early in that case.
    std::rethrow_exception(failure);
  } catch (const std::exception &e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void LogFailure(std::string_view task, const std::exception_ptr &failure) {
  log::Errorf("{} failed: {}\n", task, ExceptionText(failure));
}

} // namespace velkaro
