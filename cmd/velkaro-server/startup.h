#pragma once

namespace velkaro::server {

// The whole life of the command; returns only with the process's exit status.
int Main(int argc, char **argv);

} // namespace velkaro::server
