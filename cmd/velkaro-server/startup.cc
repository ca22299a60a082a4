#include "velkaro-server/startup.h"

#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include "velkaro-server/portpassword.h"
#include "velkaro-server/serve.h"
#include "velkaro-server/server.h"
#include "velkaro/commonoptions.h"
#include "velkaro/encrypt.h"
#include "velkaro/flags.h"
#include "velkaro/log.h"
#include "velkaro/util.h"

namespace velkaro::server {
namespace {

// Until the server's own handling is installed, a hang-up must not end the process by its
// default action; blocked, it stays pending and is handled once serving starts. Threads started
// later inherit the mask.
void holdHangUp() {
  sigset_t hangUp;
  sigemptyset(&hangUp);
  sigaddset(&hangUp, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &hangUp, nullptr);
}

} // namespace

std::optional<Config> settleConfig(const std::string &configFile, const Config &cmdConfig,
                                   bool timeoutGiven) {
  std::optional<Config> loaded = LoadStartupConfig(configFile, cmdConfig, timeoutGiven);
  if (!loaded)
    return std::nullopt;
  Config settled = std::move(*loaded);

  if (settled.Method.empty())
    settled.Method = "aes-256-cfb";
  if (Error error = CheckCipherMethod(settled.Method)) {
    fmt::print(stderr, "{}\n{}\n", error.message(), KnownMethodsLine());
    return std::nullopt;
  }
  if (unifyPortPassword(settled))
    return std::nullopt;
  return settled;
}

int Main(int argc, char **argv) {
  holdHangUp();
  SetLogOutput(STDOUT_FILENO);

  CommonOptions common;
  std::int64_t core = 0;
  OptionSet options;
  DefineCommonOptions(options, common);
  options.Integer("core", &core, 0,
                  "maximum number of CPU cores to use, by default one core is used");

  if (!ParseCommandLine(options, argc, argv, "velkaro-server"))
    return 2;
  if (common.printVer) {
    PrintVersion();
    return 0;
  }

  const DebugLog debug(common.debugOn);

  std::optional<Config> settled =
      settleConfig(common.configFile, common.cmdConfig, options.Given("t"));
  if (!settled)
    return 1;
  Server server(std::move(common.configFile), debug);
  // The file's thread count serves when the command line gives none.
  if (!options.Given("core") && settled->Core)
    core = *settled->Core;
  server.replayMemory().Start(*settled);
  server.applyConfig(std::make_shared<const Config>(std::move(*settled)));
  RunServer(server, core);
}

} // namespace velkaro::server
