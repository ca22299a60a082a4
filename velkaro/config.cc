/*
 * Reads a JSON configuration file into a Config and merges the command line over it.
 * LoadStartupConfig calls LoadConfig, which reads through ParseConfig and merges with
 * UpdateConfig; the parse is bounded in size, depth and number of values before decode looks up
 * each known key. The decode helpers share one shape: they take the key as the file writes it, the
 * value and the field to fill, leave the field's default in place for null, and return an Error
 * that tests true only on failure. The first failure ends decoding, and the partly filled Config
 * is dropped.
 */
#include "velkaro/config.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <new>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "velkaro/file.h"
#include "velkaro/log.h"
#include "velkaro/redisaddress.h"

#include "velkaro/addr.h"
#include "velkaro/affinity.h"

namespace velkaro {

Error keyError(std::string_view key, std::string_view why) {
  return Error(fmt::format("key \"{}\": {}", key, why));
}

namespace {

using nlohmann::json;

// Deeper documents are refused: copying a json value recurses once per level, and a
// pathological file must not be able to exhaust the stack.
constexpr int maxDepth = 512;

// Thrown out of the parse callback because returning false there would only discard the value and
// let the parse go on.
struct TooDeep {};

// A bound on the values of a document: a file of ten thousand ports holds some twenty thousand.
// Decoded, a 16 MiB file of empty lists would take hundreds of megabytes, and freeing a document
// that large allocates, which under a memory limit would end the process from a destructor.
constexpr std::size_t maxValues = std::size_t{1} << 20;

// A type of its own, so that parseFile can tell this limit from the depth limit and name the right
// one.
struct TooMany {};

// Folds only A to Z, whatever the locale; other bytes, those of UTF-8 sequences included, must
// match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i]))
      return false;
  }
  return true;
}

// The member of the document that fills the field with this key: the exact key if present,
// otherwise one that differs only in letter case. Reports the key as the file writes it.
const json *findMember(const json &document, const std::string &key, std::string &written) {
  if (auto it = document.find(key); it != document.end()) {
    written = key;
    return &*it;
  }
  // Members come in byte order of their names, so if several differ from the key only in case, the
  // one with the earliest capital wins: "SERVER" is taken before "Server".
  for (auto it = document.begin(); it != document.end(); ++it)
    if (equalFold(it.key(), key)) {
      written = it.key();
      return &*it;
    }
  return nullptr;
}

// Null leaves out untouched, so the default of the field stands. Numbers written with a fraction
// or an exponent are refused even when their value is whole, such as 1.0 or 1e3.
Error decodeInteger(std::string_view key, const json &value, std::int64_t &out) {
  if (value.is_null())
    return {};
  // The parser stores a non-negative integer as unsigned, and is_number_integer is true for both
  // kinds, so this test must come first. Otherwise 9223372036854775808, one past the signed
  // maximum, would be converted to int64 without the range check.
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return keyError(key,
                      fmt::format("number {} does not fit in a signed 64-bit integer", number));
    out = static_cast<std::int64_t>(number);
    return {};
  }
  if (value.is_number_integer()) {
    out = value.get<std::int64_t>();
    return {};
  }
  // An integer too large even for 64 unsigned bits also arrives as a float, which is why the
  // message mentions the range as well as the fraction.
  if (value.is_number_float())
    return keyError(key, fmt::format("number {} is not a whole number without fraction or "
                                     "exponent in the signed 64-bit range",
                                     value.dump()));
  return keyError(key, fmt::format("want a whole number, got {}", value.type_name()));
}

// On a negative number out has already been overwritten when the error returns, so a caller must
// not use it after a failure.
Error decodeTimeout(std::string_view key, const json &value, std::int64_t &out) {
  if (Error failure = decodeInteger(key, value, out))
    return failure;
  if (out < 0)
    return keyError(key, negativeTimeout(out).message());
  return {};
}

Error decodeOptionalTimeout(std::string_view key, const json &value,
                            std::optional<std::int64_t> &out) {
  // Returns before the local zero can be stored: null has to leave the optional empty, while an
  // explicit 0 sets it to 0.
  if (value.is_null())
    return {};
  std::int64_t seconds = 0;
  if (Error failure = decodeTimeout(key, value, seconds))
    return failure;
  out = seconds;
  return {};
}

Error decodeText(std::string_view key, const json &value, std::string &out) {
  if (value.is_null())
    return {};
  if (!value.is_string())
    return keyError(key, fmt::format("want a string, got {}", value.type_name()));
  out = value.get<std::string>();
  return {};
}

Error decodeHostPort(std::string_view key, const json &value, std::string &out) {
  if (Error error = decodeText(key, value, out))
    return error;
  // An empty text is accepted without being split and leaves the field empty.
  if (out.empty())
    return {};
  if (Result<HostPort> split = SplitHostPort(out); !split)
    return keyError(key, split.error().message());
  return {};
}

Error decodePortPassword(std::string_view key, const json &value,
                         std::map<std::string, std::string> &out) {
  if (value.is_null())
    return {};
  if (!value.is_object())
    return keyError(key, fmt::format("want an object of strings, got {}", value.type_name()));
  for (auto it = value.begin(); it != value.end(); ++it) {
    std::string password;
    // A null password is let through and stored as an empty string, so the port still appears in
    // the map; any other non-string is an error that names the port.
    if (!it->is_null() && !it->is_string())
      return keyError(
          key, fmt::format("want a string for port \"{}\", got {}", it.key(), it->type_name()));
    if (it->is_string())
      password = it->get<std::string>();
    out[it.key()] = std::move(password);
  }
  return {};
}

Error decodeServerPassword(std::string_view key, const json &value,
                           std::vector<std::vector<std::string>> &out) {
  if (value.is_null())
    return {};
  auto shapeError = [&](const json &found) {
    return keyError(key,
                    fmt::format("want an array of arrays of strings, found {}", found.type_name()));
  };
  if (!value.is_array())
    return shapeError(value);
  for (const json &entry : value) {
    std::vector<std::string> texts;
    // A null entry becomes an empty list and a null text an empty string, so that the positions of
    // the others do not shift: ["a", null, "b"] gives three texts, the second of them empty.
    if (!entry.is_null() && !entry.is_array())
      return shapeError(entry);
    if (entry.is_array())
      for (const json &text : entry) {
        if (!text.is_null() && !text.is_string())
          return shapeError(text);
        texts.push_back(text.is_string() ? text.get<std::string>() : std::string());
      }
    out.push_back(std::move(texts));
  }
  return {};
}

Error decodeSwitch(std::string_view key, const json &value, bool &out) {
  if (value.is_null())
    return {};
  if (!value.is_boolean())
    return keyError(key, fmt::format("want true or false, got {}", value.type_name()));
  out = value.get<bool>();
  return {};
}

// A text or a list of texts, as several keys allow either.
Error decodeTexts(std::string_view key, const json &value, std::vector<std::string> &out) {
  if (value.is_null())
    return {};
  if (value.is_string()) {
    out.push_back(value.get<std::string>());
    return {};
  }
  if (!value.is_array())
    return keyError(key,
                    fmt::format("want a string or an array of strings, got {}", value.type_name()));
  // Unlike decodeServerPassword, this refuses a null inside the list; only a null for the whole
  // value is skipped.
  for (const json &entry : value) {
    if (!entry.is_string())
      return keyError(key, fmt::format("want an array of strings, found {}", entry.type_name()));
    out.push_back(entry.get<std::string>());
  }
  return {};
}

Error decodeCidrs(std::string_view key, const json &value, std::vector<Cidr> &out) {
  std::vector<std::string> texts;
  if (Error error = decodeTexts(key, value, texts))
    return error;
  for (const std::string &text : texts) {
    // Parse uses the default Syntax, so a length with a leading zero, such as /08, is refused
    // here.
    Result<Cidr> block = Cidr::Parse(text);
    if (!block)
      return keyError(key, block.error().message());
    out.push_back(*block);
  }
  return {};
}

Result<asio::ip::address> parseAddress(std::string_view key, const std::string &text) {
  asio::error_code ec;
  asio::ip::address address = asio::ip::make_address(text, ec);
  if (ec)
    return keyError(key, fmt::format("{:?} is not an IP address", text));
  return address;
}

Error decodeAddress(std::string_view key, const json &value,
                    std::optional<asio::ip::address> &out) {
  std::string text;
  // On null the error is empty, so this returns success with out unset. Without the null test the
  // empty text would go on to parseAddress and be refused.
  if (Error error = decodeText(key, value, text); error || value.is_null())
    return error;
  Result<asio::ip::address> address = parseAddress(key, text);
  if (!address)
    return address.error();
  out = *address;
  return {};
}

Error decodeOutbound(std::string_view key, const json &value, std::vector<asio::ip::address> &out) {
  std::vector<std::string> texts;
  if (Error error = decodeTexts(key, value, texts))
    return error;
  for (const std::string &text : texts) {
    Result<asio::ip::address> address = parseAddress(key, text);
    if (!address)
      return address.error();
    // Each new address is compared with those accepted so far, so out holds at most one per family
    // and a third address is bound to fail.
    for (const asio::ip::address &earlier : out)
      if (earlier.is_v4() == address->is_v4())
        return keyError(key, "want at most one IPv4 and one IPv6 address");
    out.push_back(*address);
  }
  return {};
}

Error decodeBusyPoll(std::string_view key, const json &value, std::int64_t &out) {
  // Starts from the current value, so that a null, which decodeInteger skips, passes the range
  // check with the default and stores it back. The field changes only after the check has passed.
  std::int64_t micros = out;
  if (Error err = decodeInteger(key, value, micros))
    return err;
  if (micros < 0 || micros > maxBusyPollUs)
    return keyError(key,
                    fmt::format("want microseconds from 0 to {}, got {}", maxBusyPollUs, micros));
  out = micros;
  return {};
}

// The filter's bits are allocated up front, so a typing slip must not ask for terabytes.
Error decodeCapacity(std::string_view key, const json &value, std::int64_t &out) {
  // Starts from the default for the same reason as in decodeBusyPoll: null must keep it.
  std::int64_t capacity = out;
  if (Error err = decodeInteger(key, value, capacity))
    return err;
  if (capacity < 1 || capacity > maxReplayCapacity)
    return keyError(
        key, fmt::format("want a number of IVs from 1 to {}, got {}", maxReplayCapacity, capacity));
  out = capacity;
  return {};
}

// A whole number from least to most, of what the key counts.
Error decodeBounded(std::string_view key, const json &value, std::int64_t &out, std::int64_t least,
                    std::int64_t most, std::string_view what) {
  std::int64_t number = out;
  if (Error err = decodeInteger(key, value, number))
    return err;
  // Both ends are allowed: with 1 to 3600, the values 1 and 3600 pass while 0 and 3601 fail.
  if (number < least || number > most)
    return keyError(
        key, fmt::format("want a number of {} from {} to {}, got {}", what, least, most, number));
  out = number;
  return {};
}

// Each server an address, or an address and a port as host:port.
Error decodeDnsServers(std::string_view key, const json &value,
                       std::vector<asio::ip::udp::endpoint> &out) {
  std::vector<std::string> texts;
  if (Error error = decodeTexts(key, value, texts))
    return error;
  for (const std::string &text : texts) {
    asio::error_code ec;
    // The bare address is tried first because an IPv6 address is itself full of colons; only a
    // text that is no address is split into host and port.
    asio::ip::address address = asio::ip::make_address(text, ec);
    std::uint16_t port = 53;
    if (ec) {
      Result<HostPort> split = SplitHostPort(text);
      if (split)
        address = asio::ip::make_address(split->host, ec);
      // The host part must itself be an address: a name splits well but then sets ec and is
      // refused.
      if (!split || ec)
        return keyError(key, fmt::format("{:?} is not an address or address:port", text));
      port = split->port;
    }
    out.emplace_back(address, port);
  }
  return {};
}

// A number of threads, or "auto" for one per CPU the process may run on.
Error decodeCore(std::string_view key, const json &value, std::optional<std::int64_t> &out) {
  if (value.is_null())
    return {};
  if (value.is_string()) {
    if (value.get<std::string>() != "auto")
      return keyError(key, fmt::format("want a whole number or \"auto\", got {}", value.dump()));
    // The count is taken once, while the file is read, so the field holds a plain number from here
    // on.
    out = AllowedCpus();
    return {};
  }
  std::int64_t threads = 0;
  if (Error error = decodeInteger(key, value, threads))
    return error;
  out = threads;
  return {};
}

Error decodeRedisNodes(std::string_view key, const json &value, std::vector<std::string> &out) {
  // The texts are kept as written; the loop below parses each one only to refuse a bad node while
  // the key's name is at hand, and drops the result.
  if (Error err = decodeTexts(key, value, out))
    return err;
  for (const std::string &node : out)
    if (Result<RedisAddress> address = ParseRedisAddress(node); !address)
      return keyError(key, address.error().message());
  return {};
}

Error decodeFailMode(std::string_view key, const json &value, bool &closed) {
  std::string mode;
  // The null test keeps the default; without it the empty mode would be refused below.
  if (Error err = decodeText(key, value, mode); err || value.is_null())
    return err;
  if (mode != "open" && mode != "closed")
    return keyError(key, fmt::format("want \"open\" or \"closed\", got {:?}", mode));
  closed = mode == "closed";
  return {};
}

// The shared memory is a second opinion behind the local filter, and its hashes need the secret.
Error checkReplayRedis(const Config &config) {
  // Without nodes the other replay_redis keys are not looked at, so a secret on its own is no
  // error.
  if (config.ReplayRedis.empty())
    return {};
  if (!config.ReplayFilterEnabled)
    return keyError("replay_redis", "requires \"replay_filter\": true");
  if (config.ReplayRedisSecret.empty())
    return keyError("replay_redis_secret", "must be given with \"replay_redis\"");
  return {};
}

Error decodeNetworks(std::string_view key, const json &value, AddressRules &out) {
  if (value.is_null())
    return {};
  // A single string is refused here, where decodeTexts would take it as a list of one.
  if (!value.is_array())
    return keyError(key, fmt::format("want an array of strings, got {}", value.type_name()));
  std::vector<std::string> texts;
  for (const json &entry : value) {
    if (!entry.is_string())
      return keyError(key, fmt::format("want an array of strings, found {}", entry.type_name()));
    texts.push_back(entry.get<std::string>());
  }
  Result<AddressRules> rules = AddressRules::Parse(texts);
  if (!rules)
    return keyError(key, rules.error().message());
  // The rules from the file replace those in the field as a whole; they are not added to them.
  out = std::move(*rules);
  return {};
}

Error decodeMode(std::string_view key, const json &value, PortMode &out) {
  std::string text;
  if (Error error = decodeText(key, value, text); error || value.is_null())
    return error;
  static constexpr std::pair<std::string_view, PortMode> modes[] = {
      {"tcp_only", PortMode::tcp_only},
      {"tcp_and_udp", PortMode::tcp_and_udp},
      {"udp_only", PortMode::udp_only}};
  // Names match exactly, letter case included, although the key itself may be written in another
  // case.
  for (const auto &[name, mode] : modes)
    if (text == name) {
      out = mode;
      return {};
    }
  return keyError(
      key, fmt::format("want \"tcp_only\", \"tcp_and_udp\" or \"udp_only\", got {:?}", text));
}

// A count or a time that must be at least 1: an association that ends at once, or a table that
// holds none, would relay nothing; a generation or a wait for an answer of none would make every
// shared check fail.
Error decodePositive(std::string_view key, const json &value, std::int64_t &out) {
  std::int64_t number = out;
  if (Error err = decodeInteger(key, value, number))
    return err;
  if (number < 1)
    return keyError(key, fmt::format("want a number from 1, got {}", number));
  out = number;
  return {};
}

// The record the document fills. Every key looked for is added to asked, when given, so that the
// list of keys the reader knows is this function itself.
Result<Config> decode(const json &document, std::vector<std::string> *asked = nullptr) {
  // A null document gives the defaults and returns before any key is looked up, so a caller that
  // wants asked filled must pass an object.
  Config config;
  if (document.is_null())
    return config;
  if (!document.is_object())
    return Error(fmt::format("want a JSON object, got {}", document.type_name()));

  std::string written;
  // Leaves the key as the file spells it in written, which decodeInto hands to the decoder for its
  // messages. A key looked up twice, as timeout is, enters asked once.
  auto member = [&](const char *key) {
    if (asked != nullptr && std::find(asked->begin(), asked->end(), key) == asked->end())
      asked->push_back(key);
    return findMember(document, key, written);
  };
  // Kept as raw JSON, since it may be a text or a list; GetServerArray checks its type when the
  // servers are wanted.
  if (const json *value = member("server"))
    config.Server = *value;
  Error failure;
  // After a failure the remaining keys are not even looked up, so the error reported is the first
  // in the order of the calls below, not in the order of the file.
  auto decodeInto = [&](const char *key, auto decoder, auto &field) {
    if (failure)
      return;
    if (const json *value = member(key))
      failure = decoder(written, *value, field);
  };
  decodeInto("server_port", decodeInteger, config.ServerPort);
  decodeInto("local_port", decodeInteger, config.LocalPort);
  decodeInto("password", decodeText, config.Password);
  decodeInto("method", decodeText, config.Method);
  decodeInto("port_password", decodePortPassword, config.PortPassword);
  decodeInto("timeout", decodeTimeout, config.Timeout);
  // Records that the file itself gave a timeout, which the number cannot tell once a default is in
  // place. A null counts as not given. LoadConfig needs this to choose between the file and the
  // command line.
  if (const json *value = member("timeout"))
    config.HasTimeout = !value->is_null();
  decodeInto("server_password", decodeServerPassword, config.ServerPassword);
  decodeInto("shutdown_timeout", decodeTimeout, config.ShutdownTimeout);
  decodeInto("reuse_port", decodeSwitch, config.ReusePort);
  decodeInto("proxy_protocol_from", decodeCidrs, config.ProxyProtocolFrom);
  decodeInto("listen_address", decodeAddress, config.ListenAddress);
  decodeInto("outbound_address", decodeOutbound, config.OutboundAddress);
  decodeInto("prefer_ipv4", decodeSwitch, config.PreferIPv4);
  decodeInto("busy_poll_us", decodeBusyPoll, config.BusyPollUs);
  decodeInto("request_timeout", decodeOptionalTimeout, config.RequestTimeout);
  decodeInto("replay_filter", decodeSwitch, config.ReplayFilterEnabled);
  decodeInto("replay_capacity", decodeCapacity, config.ReplayCapacity);
  decodeInto("replay_file", decodeText, config.ReplayFile);
  decodeInto("replay_redis", decodeRedisNodes, config.ReplayRedis);
  decodeInto("replay_redis_secret", decodeText, config.ReplayRedisSecret);
  decodeInto("replay_redis_window", decodePositive, config.ReplayRedisWindow);
  decodeInto("replay_redis_timeout", decodePositive, config.ReplayRedisTimeout);
  decodeInto("replay_redis_fail", decodeFailMode, config.ReplayRedisFailClosed);
  decodeInto("probe_resistance", decodeSwitch, config.ProbeResistance);
  decodeInto("forbidden_destinations", decodeNetworks, config.ForbiddenDestinations);
  decodeInto("metrics", decodeHostPort, config.Metrics);
  decodeInto("local_address", decodeText, config.LocalAddress);
  decodeInto("dns_servers", decodeDnsServers, config.DnsServers);
  // Makes a decoder of the shape decodeInto expects, with the limits copied into it. The text of
  // what is only viewed, so it must outlive the decoder, as a literal does.
  auto bounded = [&](std::int64_t least, std::int64_t most, std::string_view what) {
    return [=](std::string_view key, const json &value, std::int64_t &out) {
      return decodeBounded(key, value, out, least, most, what);
    };
  };
  decodeInto("dns_timeout", bounded(1, 3600, "seconds"), config.DnsTimeout);
  decodeInto("dns_cache_max_ttl", bounded(1, 7 * 86400, "seconds"), config.DnsCacheMaxTtl);
  decodeInto("dns_cache_size", bounded(0, 10'000'000, "names"), config.DnsCacheSize);
  decodeInto("connect_timeout", decodeTimeout, config.ConnectTimeout);
  decodeInto("metrics_request_timeout", bounded(1, 3600, "seconds"), config.MetricsRequestTimeout);
  decodeInto("metrics_connections", bounded(1, 100'000, "connections"), config.MetricsConnections);
  decodeInto("mode", decodeMode, config.Mode);
  decodeInto("udp_timeout", decodePositive, config.UdpTimeout);
  decodeInto("udp_max_associations", decodePositive, config.UdpMaxAssociations);
  decodeInto("udp_restrict_replies", decodeSwitch, config.UdpRestrictReplies);
  decodeInto("local_username", decodeText, config.LocalUsername);
  decodeInto("local_password", decodeText, config.LocalPassword);
  decodeInto("core", decodeCore, config.Core);
  if (failure)
    return failure;
  // Runs after all keys are decoded because it compares several fields, which the file may give in
  // any order.
  if (Error err = checkReplayRedis(config))
    return err;
  return config;
}

// nlohmann's messages start with an internal tag such as "[json.exception.parse_error.101] ".
std::string_view withoutTag(std::string_view message) {
  if (message.starts_with("[json.exception.")) {
    if (auto end = message.find("] "); end != std::string_view::npos)
      message.remove_prefix(end + 2);
  }
  return message;
}

// A syntax error names the place and what was wrong, then quotes the bytes of the token it
// stopped in ("; last read: '...'"), which may be the inside of a password, and ends with what
// it expected. Everything ahead of the quote is fixed text; of the rest only a known "expected"
// part is kept.
std::string syntaxMessage(std::string_view message) {
  constexpr std::string_view quoteStart = "; last read: '";
  const std::size_t quote = message.find(quoteStart);
  if (quote == std::string_view::npos)
    return std::string(message);
  std::string safe(message.substr(0, quote));
  constexpr std::string_view expectedStart = "'; expected ";
  // Searches from the end because the quoted token may contain the same words; the parser's own
  // "expected" part comes last.
  const std::size_t expected = message.rfind(expectedStart);
  if (expected == std::string_view::npos || expected < quote)
    return safe;
  const std::string_view what = message.substr(expected + expectedStart.size());
  // Only an exact match with one of these fixed texts is repeated. If the match above fell inside
  // the token, what follows is text from the file and is dropped: a message ending in "; last
  // read: '12x'; expected ']'" keeps "; expected ']'" but not 12x.
  for (std::string_view token :
       {"true literal", "false literal", "null literal", "string literal", "number literal", "'['",
        "'{'", "']'", "'}'", "':'", "','", "end of input", "'[', '{', or a literal"})
    if (what == token)
      return fmt::format("{}; expected {}", safe, what);
  return safe;
}

std::string decoderMessage(const nlohmann::json::exception &e) {
  std::string_view message = withoutTag(e.what());
  // Only a parse error goes through the cut in syntaxMessage; other exceptions lose just their
  // tag.
  if (dynamic_cast<const nlohmann::json::parse_error *>(&e) != nullptr)
    return syntaxMessage(message);
  return std::string(message);
}

Result<Config> parseFile(const std::string &path) {
  Result<std::string> content = ReadWholeFile(path, maxConfigSize);
  // Passed on as it came, because LoadConfig reads the error's code to recognise a file that does
  // not exist.
  if (!content)
    return content.error();

  json document;
  try {
    std::size_t values = 0;
    document = json::parse(*content, [&values](int depth, json::parse_event_t event, json &) {
      if (depth > maxDepth)
        throw TooDeep{};
      // Counts scalars and the start of each container, but neither member names nor ends: {"a":
      // [1, 2]} counts four, for the object, the array and the two numbers. The limits act during
      // the parse, before the whole document has been built.
      if (event == json::parse_event_t::value || event == json::parse_event_t::object_start ||
          event == json::parse_event_t::array_start) {
        if (++values > maxValues)
          throw TooMany{};
      }
      return true;
    });
  } catch (const nlohmann::json::exception &e) {
    return Error(decoderMessage(e));
  } catch (const TooDeep &) {
    return Error(fmt::format("document nested deeper than {} levels", maxDepth));
  } catch (const TooMany &) {
    return Error(fmt::format("document holds more than {} values", maxValues));
  }
  return decode(document);
}

} // namespace

// Gives decodeTimeout and LoadStartupConfig the same wording for a timeout from the file and one
// from the command line.
Error negativeTimeout(std::int64_t seconds) {
  return Error(fmt::format("invalid timeout {}: must not be negative", seconds));
}

std::vector<std::string> ConfigKeys() {
  std::vector<std::string> keys;
  // With an empty object every lookup misses, so no decoder runs or fails and each key decode
  // knows is recorded, in the order of its calls. The Config it returns is of no use here.
  decode(json::object(), &keys);
  return keys;
}

Result<Config> ParseConfig(const std::string &path) {
  // Under a memory limit a large file can exhaust memory; that fails this file, not the process.
  try {
    return parseFile(path);
  } catch (const std::bad_alloc &) {
    return Error("out of memory");
  }
}

// Lays newConfig over old, where null, zero or empty means not given, so the command line cannot
// reset such a field to that value. Fields not named in the body keep the value of old, so a new
// command-line setting has to be added here to take effect.
Config UpdateConfig(Config old, const Config &newConfig) {
  if (!newConfig.Server.is_null() && newConfig.Server != json(""))
    old.Server = newConfig.Server;
  if (newConfig.ServerPort != 0)
    old.ServerPort = newConfig.ServerPort;
  if (newConfig.LocalPort != 0)
    old.LocalPort = newConfig.LocalPort;
  if (!newConfig.Password.empty())
    old.Password = newConfig.Password;
  if (!newConfig.Method.empty())
    old.Method = newConfig.Method;
  if (!newConfig.LocalAddress.empty())
    old.LocalAddress = newConfig.LocalAddress;
  // The port map and the server list always stay the file's own.

  // An empty method reads as "table" to the cipher layer; start-up turns it into its default.
  if (old.Method == "table")
    old.Method.clear();
  // An optional, so a request timeout of 0 counts as given, unlike a port of 0.
  if (newConfig.RequestTimeout)
    old.RequestTimeout = newConfig.RequestTimeout;
  // Copied without a test, even when it is only the default of the option; LoadConfig puts the
  // file's value back where that one should win.
  old.Timeout = newConfig.Timeout;
  return old;
}

// Merges cmdConfig over the file at path, or returns cmdConfig as it is when there is no such
// file. The timeout is taken from -t if given, then from the file, then from the option's default.
Result<Config> LoadConfig(const std::string &path, const Config &cmdConfig, bool timeoutGiven,
                          bool *tableEmptied) {
  Result<Config> file = ParseConfig(path);
  if (file) {
    // These values are read out before the file's record is moved into UpdateConfig, which may
    // leave it empty. With 60 in the file and no -t, the merge yields the option's 300 and the 60
    // is then restored; with -t 120 the 120 stays.
    const bool fileTimeout = file->HasTimeout && !timeoutGiven;
    const std::int64_t seconds = file->Timeout;
    // The method that will win the merge, looked at before UpdateConfig turns "table" into an
    // empty text. Being a reference into one of the two records, it must not be used after the
    // move below.
    const std::string &asked = cmdConfig.Method.empty() ? file->Method : cmdConfig.Method;
    // Written only when the file was read, so the caller has to set it to false beforehand.
    if (tableEmptied != nullptr)
      *tableEmptied = asked == "table";
    Config merged = UpdateConfig(std::move(*file), cmdConfig);
    if (fileTimeout)
      merged.Timeout = seconds;
    return merged;
  }
  // Only a missing file falls back to the command line. One that cannot be read or decoded is an
  // error, so a typing slip in it does not start the program with other settings.
  if (file.error().code() != std::errc::no_such_file_or_directory)
    return file;
  return cmdConfig;
}

std::optional<Config> LoadStartupConfig(const std::string &path, const Config &cmdConfig,
                                        bool timeoutGiven) {
  // The command-line timeout never passes through decodeTimeout, so its sign is checked here,
  // before the file is opened.
  if (cmdConfig.Timeout < 0) {
    fmt::print(stderr, "{}\n", negativeTimeout(cmdConfig.Timeout).message());
    return std::nullopt;
  }
  bool tableEmptied = false;
  Result<Config> loaded = LoadConfig(path, cmdConfig, timeoutGiven, &tableEmptied);
  if (!loaded) {
    fmt::print(stderr, "error reading {}: {}\n", path, loaded.error().message());
    return std::nullopt;
  }
  // Told only after a successful load, and only when "table" was the method that won, so a file's
  // "table" overridden by -m gives no message.
  if (tableEmptied)
    log::Println("method table is replaced by aes-256-cfb, as with every configuration file");
  return std::move(*loaded);
}

Result<std::vector<std::string>> Config::GetServerArray() const {
  std::vector<std::string> servers;
  // No server and an empty list both give an empty result rather than an error, so callers must be
  // ready for no entries.
  if (Server.is_null())
    return servers;
  if (Server.is_string()) {
    servers.push_back(Server.get<std::string>());
    return servers;
  }
  if (Server.is_array()) {
    for (const nlohmann::json &entry : Server) {
      // One entry that is not a string, null included, fails the whole list; the servers collected
      // before it are dropped.
      if (!entry.is_string())
        return Error(fmt::format("Config.Server type error {}", Server.type_name()));
      servers.push_back(entry.get<std::string>());
    }
    return servers;
  }
  return Error(fmt::format("Config.Server type error {}", Server.type_name()));
}

} // namespace velkaro
