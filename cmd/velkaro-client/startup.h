#pragma once

#include <optional>
#include <string>

#include "velkaro-client/settings.h"
#include "velkaro/config.h"

namespace velkaro::client {

// The whole life of the command; returns only with the process's exit status.
int Main(int argc, char **argv);

// Reads configFile, merges the options' record over it (the options alone when the file does not
// exist; the file's "timeout" unless timeoutGiven) and turns the result into what the client runs
// with. On failure the reason is already on standard error and start-up ends with exit status 1.
std::optional<Settings> settleSettings(const std::string &configFile, const Config &cmdConfig,
                                       bool timeoutGiven);

} // namespace velkaro::client
