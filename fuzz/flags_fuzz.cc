// The option parser on an argument list made of the input's NUL-separated pieces, with the
// command's own options.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "chunked.h"
#include "velkaro/flags.h"

namespace {

// Every line the parser fails with starts with one of these.
constexpr std::string_view failures[] = {"flag provided but not defined: -",
                                         "flag needs an argument: -", "invalid value ",
                                         "invalid boolean value ", "bad flag syntax: "};

// A quoted text is one line of printable text between double quotes.
void checkQuoted(std::string_view quoted) {
  // The size comes first because a lone double quote is both front and back of its text and would
  // otherwise pass as quoted.
  FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
  // The cast matters where char is signed: a byte such as 0xc3 would be negative there and fail
  // the comparison with 0x20. Bytes from 0x80 up are accepted.
  for (char c : quoted)
    FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace velkaro;
  std::vector<std::string> args;
  std::string_view rest(reinterpret_cast<const char *>(data), size);
  // "a\0\0b" gives "a", "" and "b", while a NUL at the very end adds no empty argument. Input
  // behind the 64th piece is dropped.
  while (!rest.empty() && args.size() < 64) {
    const std::size_t end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    // Without the npos case, end + 1 would wrap to 0, nothing would be removed, and the last piece
    // would be added again until the limit of 64.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }

  std::string configFile, password, method;
  std::int64_t port = 0, timeout = 0, core = 0;
  bool printVer = false, debug = false;
  OptionSet options;
  options.Switch("version", &printVer, false, "print version");
  options.Text("c", &configFile, "config.json", "specify config file");
  options.Text("k", &password, "", "password");
  options.Integer("p", &port, 0, "server port");
  options.Integer("t", &timeout, 300, "timeout in seconds");
  options.Text("m", &method, "", "encryption method, default: aes-256-cfb");
  options.Integer("core", &core, 0, "maximum number of CPU cores to use");
  options.Switch("d", &debug, false, "print debug message");

  const ParseOutcome outcome = options.Parse(args);
  if (outcome.status == ParseOutcome::Failed) {
    bool known = false;
    for (std::string_view prefix : failures)
      known = known || outcome.message.starts_with(prefix);
    FUZZ_CHECK(known);
  } else {
    FUZZ_CHECK(outcome.message.empty());
  }

  // Parse may have set printVer by now, yet the usage must still show the default, false. The
  // version line must also come last although that option was registered first, so the listing
  // does not follow the order of registration.
  const std::string usage = options.Usage(args.empty() ? "velkaro-server" : args[0]);
  FUZZ_CHECK(usage.ends_with("  -version=false: print version\n"));
  for (const std::string &arg : args)
    checkQuoted(Quote(arg));
  checkQuoted(Quote(configFile));
  return 0;
}
