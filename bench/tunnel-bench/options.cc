/*
 * Turns the command line into either DestinationOptions or ClientOptions. ParseCommandLine picks
 * the sub-command and hands the remaining arguments to an Options, whose Each walks them and
 * passes name and value to a handler that fills the struct. The first mistake prints its reason
 * through Bad and returns false, which stops the walk and becomes nullopt further up. Checks that
 * involve several options run only after the walk, so the order of options does not matter.
 */
#include "options.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "net.h"

namespace velkaro::bench {
namespace {

constexpr const char *usage = R"(usage:
  tunnel-bench dest [-bind 127.0.0.1:0] [-threads 4]
      sink, source and echo on free ports of the bind address; prints their ports as JSON
  tunnel-bench client -test down|up|rr|connrate|idle|refused -to HOST:PORT
      [-plain | -socks -dest HOST:PORT | -m METHOD -k PASSWORD -dest HOST:PORT [-name NAME]]
      [-stats HOST:PORT] [-watch PID]
      [-conns 1] [-threads 1] [-seconds 3] [-warmup 0.5] [-size 64] [-hold 0]
      one run through a tunnel server (or, with -plain, a plain relay or the destination
      itself; with -socks, a SOCKS5 proxy such as velkaro-client); prints the result as JSON. up reads what arrived from -stats; -watch adds
      the CPU that process used in the measured window. -name asks for a name (its "{}" the
      connection's number) at -dest's port; refused counts connections the server closes
)";

class Options {
public:
  // Keeps a view of argv's entries, not a copy, so they must outlive this object.
  Options(std::span<char *> args) : args_(args) {}

  // Calls handle(name, value) for "-name value" and handle(name, "") for the flags given.
  template <class Handle> bool Each(std::span<const std::string_view> flags, Handle handle) {
    // The index moves by one for a flag and by two for an option with a value. For "-plain -size
    // 64" with plain as a flag, the handler gets ("plain", "") and then ("size", "64").
    for (std::size_t i = 0; i < args_.size(); ++i) {
      std::string_view name = args_[i];
      if (name.size() < 2 || name[0] != '-')
        return Bad(fmt::format("unexpected argument {}", name));
      // Only one dash is taken off, so "--bind" arrives as "-bind" and matches no option.
      name.remove_prefix(1);
      bool flag = std::find(flags.begin(), flags.end(), name) != flags.end();
      if (!flag && i + 1 == args_.size())
        return Bad(fmt::format("-{} needs a value", name));
      // The next argument is taken as the value whatever it looks like: "-size -5" hands over
      // "-5", and it is ParseNumber that turns it down.
      if (!handle(name, flag ? std::string_view() : std::string_view(args_[++i])))
        return false;
    }
    return true;
  }

  // Returns false every time, so that a parser or handler can report and stop in one return
  // statement.
  static bool Bad(const std::string &reason) {
    fmt::print(stderr, "tunnel-bench: {}\n", reason);
    return false;
  }

private:
  std::span<char *> args_;
};

// The whole text has to be a number: "12x" leaves end short of the text's end, an empty text or
// one out of T's range sets ec, and a negative value is refused last. The value may already have
// been overwritten when this returns false, so callers must drop the struct then.
template <class T> bool ParseNumber(std::string_view name, std::string_view text, T &value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0)
    return Options::Bad(fmt::format("-{}: not a number: {}", name, text));
  return true;
}

// Writes value only on success.
bool ParseAddress(std::string_view name, std::string_view text, sockaddr_in &value) {
  auto address = ParseEndpoint(text);
  if (!address)
    return Options::Bad(fmt::format("-{}: not an IPv4 address and port: {}", name, text));
  value = *address;
  return true;
}

bool ParseTest(std::string_view text, Test &test) {
  for (std::size_t i = 0; i < testNames.size(); ++i)
    if (testNames[i] == text) {
      // The position in testNames is taken as the enumerator's value, so the names must stay in
      // the order of Test.
      test = static_cast<Test>(i);
      return true;
    }
  return Options::Bad(fmt::format("-test: unknown test {}", text));
}

std::optional<Command> ParseDestination(Options &options) {
  DestinationOptions dest;
  // The literal is well formed, so the optional is dereferenced without a check. Port 0 lets the
  // kernel pick.
  dest.bind = *ParseEndpoint("127.0.0.1:0");
  // No flags here: each option of this sub-command takes a value.
  bool ok = options.Each({}, [&](std::string_view name, std::string_view value) {
    if (name == "bind")
      return ParseAddress(name, value, dest.bind);
    if (name == "threads")
      return ParseNumber(name, value, dest.threads);
    return Options::Bad(fmt::format("unknown option -{}", name));
  });
  if (!ok)
    return std::nullopt;
  return dest;
}

std::optional<Command> ParseClient(Options &options) {
  ClientOptions client;
  // Record which options were given, as an address left at its default does not tell whether it
  // was set. Each is assigned and returned in one step by the handler, so a failed parse also ends
  // the walk.
  bool haveTo = false, haveTest = false, haveDestination = false, haveStats = false;
  constexpr std::string_view flags[] = {"plain", "socks"};
  bool ok = options.Each(flags, [&](std::string_view name, std::string_view value) {
    if (name == "test")
      return haveTest = ParseTest(value, client.test);
    if (name == "to")
      return haveTo = ParseAddress(name, value, client.to);
    if (name == "dest")
      return haveDestination = ParseAddress(name, value, client.destination);
    if (name == "stats")
      return haveStats = ParseAddress(name, value, client.stats);
    // The result of the assignment is true, which tells Each to go on.
    if (name == "plain")
      return client.plain = true;
    if (name == "socks")
      return client.socks = true;
    if (name == "m") {
      client.method = value;
      return true;
    }
    if (name == "name") {
      client.name = value;
      return true;
    }
    if (name == "k") {
      client.password = value;
      return true;
    }
    if (name == "conns")
      return ParseNumber(name, value, client.conns);
    if (name == "threads")
      return ParseNumber(name, value, client.threads);
    if (name == "seconds")
      return ParseNumber(name, value, client.seconds);
    if (name == "warmup")
      return ParseNumber(name, value, client.warmup);
    if (name == "size")
      return ParseNumber(name, value, client.size);
    if (name == "hold")
      return ParseNumber(name, value, client.hold);
    if (name == "watch")
      return ParseNumber(name, value, client.watch);
    return Options::Bad(fmt::format("unknown option -{}", name));
  });
  if (!ok)
    return std::nullopt;
  // The comma operator prints the reason first and then yields the nullopt that is returned.
  if (!haveTest || !haveTo)
    return Options::Bad("client needs -test and -to"), std::nullopt;
  if (client.test == Test::up && !haveStats)
    return Options::Bad("up needs -stats, the destinations' counter"), std::nullopt;
  if (client.socks && !haveDestination)
    return Options::Bad("a SOCKS5 client needs -dest"), std::nullopt;
  // An empty -k value counts as missing. A method is not demanded here, so without -m the one
  // preset in ClientOptions stays.
  if (!client.plain && !client.socks && (!haveDestination || client.password.empty()))
    return Options::Bad("a tunnel client needs -k and -dest (or -plain)"), std::nullopt;
  // The upper limit equals Pattern::maxPiece, beyond which Pattern::At would cut the request
  // short. A size of 0 would send no payload, so no echo could ever complete a round trip.
  if (client.size == 0 || client.size > 65536 || client.conns < 1 || client.seconds <= 0)
    return Options::Bad("-size must be 1 to 65536, -conns at least 1, -seconds above 0"),
           std::nullopt;
  return client;
}

} // namespace

std::optional<Command> ParseCommandLine(int argc, char **argv) {
  std::optional<Command> command;
  // Guards the subtraction below: with argc of at least 2 the count of remaining arguments cannot
  // wrap around. "tunnel-bench dest -threads 8" has argc 4 and leaves 2.
  if (argc >= 2) {
    std::string_view sub = argv[1];
    Options options(std::span(argv + 2, static_cast<std::size_t>(argc - 2)));
    if (sub == "dest")
      command = ParseDestination(options);
    else if (sub == "client")
      command = ParseClient(options);
    else
      Options::Bad(fmt::format("unknown command {}", sub));
  }
  // Follows the reason printed by the parsers; with no sub-command at all the usage stands alone.
  if (!command)
    std::fputs(usage, stderr);
  return command;
}

} // namespace velkaro::bench
