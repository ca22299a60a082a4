#include "support/server.h"
#include "support/binaries.h"

#include <chrono>
#include <stdexcept>

namespace velkaro::test {

using namespace std::chrono_literals;

namespace {

// bindFailure starts the line with which the program tells that its port was taken.
std::unique_ptr<Process> start(const std::string &program, const std::string &bindFailure,
                               const std::filesystem::path &dir,
                               const std::function<ServerStart()> &nextStart,
                               std::optional<unsigned> openFileLimit) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const ServerStart start = nextStart();
    auto process = std::make_unique<Process>(program, start.args, dir.string(), openFileLimit);
    bool ready = true;
    for (const std::string &line : start.readyLines)
      ready = ready && process->WaitForStdout(line, 20s);
    if (ready)
      return process;
    process->WaitExit(5s);
    // A port (or the server's metrics address) taken meanwhile.
    if (process->Stdout().find(bindFailure) == std::string::npos)
      throw std::runtime_error(program + " did not start: " + process->Stdout() +
                               process->Stderr());
  }
  throw std::runtime_error("no free port for " + program);
}

} // namespace

std::unique_ptr<Process> StartServer(const std::filesystem::path &dir,
                                     const std::function<ServerStart()> &nextStart,
                                     std::optional<unsigned> openFileLimit) {
  return start(ServerBinary(), "error listening ", dir, nextStart, openFileLimit);
}

std::unique_ptr<Process> StartClient(const std::filesystem::path &dir,
                                     const std::function<ServerStart()> &nextStart) {
  return start(ClientBinary(), "error listening", dir, nextStart, std::nullopt);
}

std::string SlowToDecode(const std::string &config) {
  // One long text of escapes: a document of many values would meet the decoder's bound on them.
  std::string list = "\"server\": \"";
  for (std::size_t i = 0; i < (2u << 20); ++i)
    list += "\\u00e9";
  list += "\",";
  return "{" + list + config.substr(1);
}

std::size_t Count(const std::string &text, const std::string &what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

} // namespace velkaro::test
