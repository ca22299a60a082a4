#include <csignal>

#include "options.h"

using namespace velkaro::bench;

int main(int argc, char **argv) {
  // A peer that goes away must fail a write, not end the load generator.
  std::signal(SIGPIPE, SIG_IGN);
  auto command = ParseCommandLine(argc, argv);
  if (!command)
    return 2;
  if (auto *dest = std::get_if<DestinationOptions>(&*command))
    return RunDestinations(*dest);
  return RunClient(std::get<ClientOptions>(*command));
}
