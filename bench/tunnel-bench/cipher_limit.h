#pragma once

#include <string>

namespace velkaro::bench {

// What one core can encrypt with a method in the relay's 4096-byte pieces: the ceiling of a
// single connection's download through one server thread. Prints one JSON line.
int RunCipherLimit(const std::string &method, double seconds);

} // namespace velkaro::bench
