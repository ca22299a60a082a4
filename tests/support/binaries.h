#pragma once

#include <string>

namespace velkaro::test {

// The server and client the end-to-end tests start: this build's, unless the environment names
// others (VELKARO_TEST_SERVER_BINARY, VELKARO_TEST_CLIENT_BINARY), as the sanitizer runs do
// with the binaries of their own builds.
const std::string &ServerBinary();
const std::string &ClientBinary();
// The configuration check: always this build's, as it shares the reload's code with the server
// and starts no thread a sanitizer run would look at.
const std::string &CheckBinary();

// Whether those binaries run under a sanitizer: when this build does, or when the environment
// says so (VELKARO_TEST_SANITIZED=1). They are then several times slower, and their resident
// memory says nothing about their own use: freed memory waits in quarantine or shadow memory.
bool BinariesSanitized();

} // namespace velkaro::test
