#include "velkaro-server/globals.h"

namespace velkaro::server {

std::string configFile;
std::atomic<std::shared_ptr<const Config>> config;
std::shared_ptr<ReplayFilter> replayFilter;
DebugLog debug;

} // namespace velkaro::server
