/*
 * Defines the process-wide state; config holds a null pointer until one is stored.
 */
#include "velkaro-server/globals.h"

namespace velkaro::server {

std::string configFile;
std::atomic<std::shared_ptr<const Config>> config;
Metrics metrics;
DebugLog debug;

} // namespace velkaro::server
