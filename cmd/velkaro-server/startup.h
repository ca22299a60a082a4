#pragma once

#include <optional>
#include <string>

#include "velkaro/config.h"

namespace velkaro::server {

// The whole life of the command; returns only with the process's exit status.
int Main(int argc, char **argv);

// Reads configFile and merges the options' record over it (the options alone when the file does
// not exist; the file's "timeout" unless timeoutGiven), fills in the default method, checks it
// and builds the port map. On failure the reason is already on standard error and start-up ends
// with exit status 1.
std::optional<Config> settleConfig(const std::string &configFile, const Config &cmdConfig,
                                   bool timeoutGiven);

} // namespace velkaro::server
