#pragma once

#include <string_view>

namespace velkaro {

// The server's version, as the version line and the metrics show it.
inline constexpr std::string_view version = "1.1.4";

// Writes the version line to standard output.
void PrintVersion();

} // namespace velkaro
