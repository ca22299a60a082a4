// ParseConfig on a file with arbitrary contents, then the record's own operations on what it read.
#include <cstdint>
#include <string>

#include "inputfile.h"
#include "velkaro/config.h"
#include "velkaro/timeouts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace velkaro;
  static fuzz::InputFile file("velkaro-config-fuzz");
  const std::string &path = file.Write({data, size});

  Result<Config> parsed = ParseConfig(path);
  if (!parsed) {
    // A failure names its reason.
    FUZZ_CHECK(!parsed.error().message().empty());
    return 0;
  }
  Config &config = *parsed;
  // A file's time-out is never negative, and the one applied from it never wraps round: it is
  // the configured one or none.
  FUZZ_CHECK(config.Timeout >= 0);
  const std::chrono::nanoseconds timeout = timeoutOf(config.Timeout);
  FUZZ_CHECK(timeout.count() == 0 || timeout == std::chrono::seconds(config.Timeout));

  Result<std::vector<std::string>> servers = config.GetServerArray();
  FUZZ_CHECK(servers || servers.error().message().starts_with("Config.Server type error "));

  // The command line's record over the file's, as start-up merges them.
  Config options;
  options.Password = "x";
  options.Timeout = 300;
  const Config merged = UpdateConfig(config, options);
  FUZZ_CHECK(merged.Password == "x" && merged.Timeout == 300 && merged.Method != "table");
  FUZZ_CHECK(merged.PortPassword == config.PortPassword);
  return 0;
}
