#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velkaro::test {

// Distinct ports below the range from which the system gives ports to connecting sockets and to
// binds on port 0, each free on the wildcard addresses when this returns: no client socket of
// this or of another test takes one meanwhile, so a server can still bind it much later.
std::vector<std::uint16_t> QuietPorts(std::size_t count);

} // namespace velkaro::test
