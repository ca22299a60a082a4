/*
 * Finds the programs the tests start, and whether they run sanitized, from environment variables
 * and compile-time macros.
 */
#include "support/binaries.h"

#include <cstdlib>
#include <string_view>

namespace velkaro::test {
namespace {

std::string fromEnvironment(const char *name, const char *built) {
  const char *named = std::getenv(name);
  // A variable set to an empty string counts as unset.
  return named != nullptr && *named != '\0' ? named : built;
}

} // namespace

const std::string &ServerBinary() {
  // Initialised once, at the first call, so later changes to the environment have no effect.
  static const std::string path =
      fromEnvironment("VELKARO_TEST_SERVER_BINARY", VELKARO_SERVER_BINARY);
  return path;
}

const std::string &ClientBinary() {
  static const std::string path =
      fromEnvironment("VELKARO_TEST_CLIENT_BINARY", VELKARO_CLIENT_BINARY);
  return path;
}

const std::string &CheckBinary() {
  static const std::string path = VELKARO_CHECK_BINARY;
  return path;
}

bool BinariesSanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#else
  const char *sanitized = std::getenv("VELKARO_TEST_SANITIZED");
  // Only the exact text "1" counts; "true" gives false.
  return sanitized != nullptr && std::string_view(sanitized) == "1";
#endif
}

} // namespace velkaro::test
