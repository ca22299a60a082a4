#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace velkaro::test {

// One try at starting the server: its arguments and the lines that show it serves.
struct ServerStart {
  std::vector<std::string> args;
  std::vector<std::string> readyLines;
};

// Starts the built server in dir. A port picked free may be taken before the server binds it:
// then nextStart is asked for another try (with other ports). Throws when the server ends for any
// other reason or never shows it serves.
std::unique_ptr<Process> StartServer(const std::filesystem::path &dir,
                                     const std::function<ServerStart()> &nextStart,
                                     std::optional<unsigned> openFileLimit = std::nullopt);

// The same for the built client, whose tries fail when its local port was taken.
std::unique_ptr<Process> StartClient(const std::filesystem::path &dir,
                                     const std::function<ServerStart()> &nextStart);

// The configuration object text (which starts with "{") with a long text as its "server", which
// the server keeps but never uses: decoding it takes the server a good part of a second, the
// window in which a test sends signals to a start-up or a reload that is still reading.
std::string SlowToDecode(const std::string &config);

// How often what occurs in text.
std::size_t Count(const std::string &text, const std::string &what);

} // namespace velkaro::test
