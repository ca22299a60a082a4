/*
 * Runs the client from command line to exit status. Main parses the options, settleSettings merges
 * them with the configuration file, makeServerList builds a cipher for each server, and serve
 * listens and runs the event loop until a signal stops it. Each stage starts only when the one
 * before succeeded; a bad command line ends with status 2, a later failure with 1. Start-up errors
 * go to standard error, while serve reports through the log, which Main points at standard output.
 */
#include "velkaro-client/startup.h"

#include <csignal>
#include <cstdio>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include "velkaro-client/globals.h"
#include "velkaro-client/local.h"
#include "velkaro-client/servers.h"
#include "velkaro/addr.h"
#include "velkaro/cidr.h"
#include "velkaro/commonoptions.h"
#include "velkaro/encrypt.h"
#include "velkaro/flags.h"
#include "velkaro/log.h"
#include "velkaro/signalname.h"
#include "velkaro/timeouts.h"
#include "velkaro/util.h"

namespace velkaro::client {
namespace {

// Each server's template cipher, made once here so that a password that cannot make a key stops
// start-up instead of failing every connection.
std::optional<ServerList> makeServerList(const Settings &settings) {
  std::vector<ServerList::Server> servers;
  for (const ServerSetting &setting : settings.servers) {
    const std::string address = JoinHostPort(setting.host, std::to_string(setting.port));
    Result<std::shared_ptr<Cipher>> cipher = NewCipher(settings.method, setting.password);
    // One unusable server stops start-up, even when the others are fine.
    if (!cipher) {
      fmt::print(stderr, "error generating cipher for server {}: {}\n", address,
                 cipher.error().message());
      return std::nullopt;
    }
    servers.push_back({address, setting.host, setting.port, std::move(*cipher)});
  }
  return ServerList(std::move(servers));
}

// A proxy that other machines reach lets them into the tunnel; on loopback only this machine's
// programs can.
void warnUnlessLoopback(const asio::ip::tcp::endpoint &local, bool authenticated) {
  if (Unmapped(local.address()).is_loopback())
    return;
  log::Printf("warning: local address {} is not a loopback address: other machines can use the "
              "socks5 server{}\n",
              local.address().to_string(), authenticated ? "" : " without authentication");
}

// Listens on local and serves on this thread until SIGINT or SIGTERM; the process's exit status.
int serve(const Settings &settings, ServerList servers) {
  const asio::ip::tcp::endpoint &local = settings.local;
  asio::io_context io(1);
  // Shared with the accept loop, whose frame may outlive this function in io.
  auto socks = std::make_shared<LocalServer>(io, std::move(servers), settings.credentials,
                                             settings.readTimeout, settings.udpTimeout);
  warnUnlessLoopback(local, settings.credentials.has_value());
  // Listen comes before LocalAddr and Start, as LocalAddr goes through the listener.
  if (Error err = socks->Listen(local)) {
    log::Errorf("error listening {}: {}\n", local, err);
    return 1;
  }
  log::Printf("starting local socks5 server at {} ...\n", socks->LocalAddr());
  socks->Start();

  // From here the two signals no longer kill the process; they arrive as a completion inside run,
  // on this thread, while the captured io is still alive.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const asio::error_code &ec, int signo) {
    if (ec)
      return;
    log::Printf("caught signal {}, exit\n", SignalName(signo));
    // Makes run return without waiting for open connections; handlers still pending are destroyed
    // along with io.
    io.stop();
  });
  io.run();
  return 0;
}

} // namespace

std::optional<Settings> settleSettings(const std::string &configFile, const Config &cmdConfig,
                                       bool timeoutGiven) {
  std::optional<Config> loaded = LoadStartupConfig(configFile, cmdConfig, timeoutGiven);
  if (!loaded)
    return std::nullopt;
  Result<Settings> settings = clientSettings(*loaded);
  if (!settings) {
    fmt::print(stderr, "{}\n", settings.error().message());
    // CheckCipherMethod returns an error, so true means the method is unknown, and the known ones
    // are listed. An empty method is left out because it stands for the default.
    if (!loaded->Method.empty() && CheckCipherMethod(loaded->Method))
      fmt::print(stderr, "{}\n", KnownMethodsLine());
    return std::nullopt;
  }
  return std::move(*settings);
}

int Main(int argc, char **argv) {
  SetLogOutput(STDOUT_FILENO);

  CommonOptions common;
  Config &cmdConfig = common.cmdConfig;
  std::string server;
  OptionSet options;
  DefineCommonOptions(options, common);
  options.Text("s", &server, "", "server address");
  options.Integer("l", &cmdConfig.LocalPort, 0, "local socks5 proxy port");
  options.Text("b", &cmdConfig.LocalAddress, "", "local address, default: 127.0.0.1");

  if (!ParseCommandLine(options, argc, argv, "velkaro-client"))
    return 2;
  if (common.printVer) {
    PrintVersion();
    return 0;
  }
  debug = DebugLog(common.debugOn);
  // Assigned only when given: an empty string would make the value non-null, and clientSettings
  // reads null as not set.
  if (!server.empty())
    cmdConfig.Server = server;

  // Given tells an explicit "t" from an option left at its default, which decides whether the
  // file's timeout counts.
  std::optional<Settings> settings =
      settleSettings(common.configFile, cmdConfig, options.Given("t"));
  if (!settings)
    return 1;
  std::optional<ServerList> servers = makeServerList(*settings);
  if (!servers)
    return 1;

  return serve(*settings, std::move(*servers));
}

} // namespace velkaro::client
