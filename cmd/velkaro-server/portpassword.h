#pragma once

#include "velkaro/config.h"
#include "velkaro/error.h"

namespace velkaro::server {

// Makes sure config.PortPassword holds every port to serve: a lone server_port and password
// become a map of one entry. Tells the operator on standard error when the record has neither,
// which is the error, or when a port map makes server_port and password go unused.
Error unifyPortPassword(Config &config);

// Whether every port the record would serve is a port number (ParsePort): those of its port map,
// or else a server_port that is given. The error names the key.
Error checkPorts(const Config &config);

} // namespace velkaro::server
