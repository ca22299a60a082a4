#pragma once

#include <string>

namespace velkaro::server {

class Server;

// One reload: reads server's configuration file again, makes it the current configuration as
// written (only an empty method becomes "aes-256-cfb") and brings the ports in line with its port
// map: new ports open, ports with another password reopen with it, removed ports close.
// Connections already accepted keep running with the cipher they have. Runs in the main task,
// one at a time; failures are logged and leave the ports as they are, but a port that cannot be
// listened on ends the process with status 1.
void updatePasswd(Server &server);

} // namespace velkaro::server
