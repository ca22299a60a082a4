#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "velkaro-server/metrics.h"
#include "velkaro/config.h"
#include "velkaro/log.h"

namespace velkaro::server {

// Path of the configuration file (-c); every reload reads it again.
extern std::string configFile;

// The current configuration. Listener tasks on other threads read it while a reload replaces it
// whole, so readers always see one complete record.
extern std::atomic<std::shared_ptr<const Config>> config;

// What the ports carry and how reloads went, for the metrics endpoint.
extern Metrics metrics;

// The command's debug switch (-d); set once at start-up before any other task exists.
extern DebugLog debug;

} // namespace velkaro::server
