#pragma once

#include <string>

#include "velkaro/error.h"

namespace velkaro::server {

class Server;

// One reload: reads server's configuration file again, makes it the current configuration as
// written (only an empty method becomes "aes-256-cfb") and brings the ports in line with its port
// map: new ports open, ports with another password reopen with it, removed ports close.
// Connections already accepted keep running with the cipher they have. Runs in the main task,
// one at a time. A file that cannot be read, names an unknown method, has no port or a port that
// is no number is logged and changes nothing; its reason is returned. A port that cannot be
// listened on is logged and the others go on serving.
Error updatePasswd(Server &server);

} // namespace velkaro::server
