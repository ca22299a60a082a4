#pragma once

#include <cstdint>

namespace velkaro {

// How many CPUs this process may run on (its affinity mask, as taskset or a unit's
// CPUAffinity= leave it); at least 1.
std::int64_t AllowedCpus();

} // namespace velkaro
