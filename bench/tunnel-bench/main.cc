#include <csignal>

#include "cipher_limit.h"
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
  if (auto *client = std::get_if<ClientOptions>(&*command))
    return RunClient(*client);
  auto &limit = std::get<CipherLimitOptions>(*command);
  return RunCipherLimit(limit.method, limit.seconds);
}
