#pragma once

namespace velkaro {

// Writes the version line to standard output.
void PrintVersion();

} // namespace velkaro
