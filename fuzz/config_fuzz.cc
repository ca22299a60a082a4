// ParseConfig on a file with arbitrary contents, then the record's own operations on what it read.
#include <cstdint>
#include <string>

#include "inputfile.h"
#include "velkaro/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace velkaro;
  static fuzz::InputFile file("velkaro-config-fuzz");
  const std::string &path = file.Write({data, size});

  readTimeout.store(std::chrono::nanoseconds(-1));
  Result<Config> parsed = ParseConfig(path);
  if (!parsed) {
    // A failure names its reason and leaves the time-out alone.
    FUZZ_CHECK(!parsed.error().message().empty());
    FUZZ_CHECK(readTimeout.load() == std::chrono::nanoseconds(-1));
    return 0;
  }
  Config &config = *parsed;
  // The time-out never wraps round: its sign is the configured one's.
  const std::chrono::nanoseconds timeout = readTimeout.load();
  FUZZ_CHECK((timeout.count() > 0) == (config.Timeout > 0));
  FUZZ_CHECK((timeout.count() < 0) == (config.Timeout < 0));

  Result<std::vector<std::string>> servers = config.GetServerArray();
  FUZZ_CHECK(servers || servers.error().message().starts_with("Config.Server type error "));

  // The command line's record over the file's, as start-up merges them.
  Config options;
  options.Password = "x";
  options.Timeout = 300;
  Config merged = config;
  UpdateConfig(merged, options);
  FUZZ_CHECK(merged.Password == "x" && merged.Timeout == 300 && merged.Method != "table");
  FUZZ_CHECK(merged.PortPassword == config.PortPassword);
  return 0;
}
