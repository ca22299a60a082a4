#pragma once

#include "velkaro/exposition.h"

namespace velkaro {

// The standard process series (CPU time, resident memory, descriptors, start time) of this
// process, from /proc. A figure that cannot be read, as when no descriptor is left to open its
// file, is left out of this scrape.
void WriteProcessMetrics(Exposition &out);

} // namespace velkaro
