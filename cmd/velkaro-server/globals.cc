#include "velkaro-server/globals.h"

namespace velkaro::server {

std::string configFile;
std::atomic<std::shared_ptr<const Config>> config;
DebugLog debug;

} // namespace velkaro::server
