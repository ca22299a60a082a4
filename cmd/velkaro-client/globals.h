#pragma once

#include "velkaro/log.h"

namespace velkaro::client {

// The command's debug switch (-d); set once at start-up before any connection exists.
extern DebugLog debug;

} // namespace velkaro::client
