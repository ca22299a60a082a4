#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

#include "velkaro/addressrules.h"
#include "velkaro/cidr.h"
#include "velkaro/error.h"

namespace velkaro {

// A value of the file that its key does not take: "key "K": " and why.
Error keyError(std::string_view key, std::string_view why);

// "invalid timeout N: must not be negative": a negative time-out would fail every read at once.
Error negativeTimeout(std::int64_t seconds);

// The longest "busy_poll_us": beyond a second an I/O core would spin without a pause between
// the events of any client that is not idle.
inline constexpr std::int64_t maxBusyPollUs = 1'000'000;

// The largest "replay_capacity": some 530 MB of filter bits per generation.
inline constexpr std::int64_t maxReplayCapacity = 100'000'000;

// Which transports every port carries: the key "mode".
enum class PortMode { tcp_only, tcp_and_udp, udp_only };

inline bool carriesTCP(PortMode mode) { return mode != PortMode::udp_only; }
inline bool carriesUDP(PortMode mode) { return mode != PortMode::tcp_only; }

// The configuration record. Server, LocalPort, ServerPassword and LocalAddress are settings of a
// client of the tunnel, carried so that one file serves both sides.
struct Config {
  nlohmann::json Server; // null when absent, otherwise any JSON value as read
  std::int64_t ServerPort = 0;
  std::int64_t LocalPort = 0;
  std::string Password;
  std::string Method;
  std::map<std::string, std::string> PortPassword; // port text to password; empty when absent
  std::int64_t Timeout = 0;                        // seconds; 0 means no read time-out
  bool HasTimeout = false;                         // the file gave "timeout"
  std::vector<std::vector<std::string>> ServerPassword;
  // Settings for running the server as a service; each one's absence keeps the plain behaviour.
  std::int64_t ShutdownTimeout = 0; // seconds open tunnels may run on after a stop signal
  bool ReusePort = false;           // SO_REUSEPORT, so that a new process can take over the ports
  std::vector<Cidr> ProxyProtocolFrom;            // peers that must send a PROXY header
  std::optional<asio::ip::address> ListenAddress; // none: every local address
  std::vector<asio::ip::address> OutboundAddress; // at most one of each family
  bool PreferIPv4 = false;                        // a name's IPv4 addresses are tried first
  // "busy_poll_us", file only: how long an I/O thread polls on after its last event; 0: it sleeps
  std::int64_t BusyPollUs = 0;
  std::optional<std::int64_t> RequestTimeout; // seconds for the IV and header; absent: Timeout
  // Protections of a server exposed to the open internet; keys of the file only.
  bool ReplayFilterEnabled = true;         // "replay_filter"
  std::int64_t ReplayCapacity = 1'000'000; // "replay_capacity": IVs per filter generation
  std::string ReplayFile;                  // "replay_file": none when empty
  // The replay memory a fleet shares, on Redis: none when ReplayRedis is empty.
  std::vector<std::string> ReplayRedis;   // "replay_redis": host:port or unix:/path of each node
  std::string ReplayRedisSecret;          // "replay_redis_secret"
  std::int64_t ReplayRedisWindow = 3600;  // "replay_redis_window": seconds of a generation
  std::int64_t ReplayRedisTimeout = 50;   // "replay_redis_timeout": milliseconds for an answer
  bool ReplayRedisFailClosed = false;     // "replay_redis_fail": "closed" refuses unanswered checks
  bool ProbeResistance = false;           // "probe_resistance"
  AddressRules ForbiddenDestinations;     // "forbidden_destinations"
  std::string Metrics;                    // host:port of the metrics endpoint; empty for none
  std::int64_t MetricsRequestTimeout = 5; // seconds from accept for a whole metrics request
  std::int64_t MetricsConnections = 32;   // metrics connections at once; past it the oldest goes
  // How destinations are reached; keys of the file only.
  std::vector<asio::ip::udp::endpoint> DnsServers; // "dns_servers": none for resolv.conf's
  std::int64_t DnsTimeout = 5;        // "dns_timeout": seconds for a name, all its tries together
  std::int64_t DnsCacheMaxTtl = 300;  // "dns_cache_max_ttl": seconds an answer is kept at most
  std::int64_t DnsCacheSize = 10'000; // "dns_cache_size": names per I/O thread; 0 for none
  std::int64_t ConnectTimeout = 0;    // "connect_timeout": seconds for all attempts; 0 for none
  // Datagrams on the same ports; keys of the file only.
  PortMode Mode = PortMode::tcp_only;     // "mode"
  std::int64_t UdpTimeout = 60;           // "udp_timeout": seconds an idle association lasts
  std::int64_t UdpMaxAssociations = 4096; // "udp_max_associations": per port
  bool UdpRestrictReplies = false;        // "udp_restrict_replies": only from addresses sent to
  std::string LocalAddress;               // where a client listens; empty when not given
  // The username and password a client's applications must give (RFC 1929); file only.
  std::string LocalUsername; // "local_username"
  std::string LocalPassword; // "local_password"
  // "core": I/O threads, as -core takes them, with "auto" read as the CPUs the process may run
  // on; none when absent. Taken at start-up only.
  std::optional<std::int64_t> Core;

  // The server addresses: none, the one text, or the texts of a list of texts.
  Result<std::vector<std::string>> GetServerArray() const;
};

// Every key the reader looks for in a file, in the order it looks.
std::vector<std::string> ConfigKeys();

// The largest configuration file read; a file with ten thousand ports is well under 1 MiB.
inline constexpr std::size_t maxConfigSize = 16 << 20;

// Reads the JSON file at path into a fresh record. A missing file fails with the code
// std::errc::no_such_file_or_directory, so callers can tell it apart from a file that exists but
// cannot be read or decoded. Only a regular file of at most maxConfigSize bytes is read, and
// opening it never blocks. Decoder errors never repeat the file's bytes, as a password may be
// among them.
Result<Config> ParseConfig(const std::string &path);

// The record old (the file's) with the set values of newConfig (the command line's) over it: a
// "table" method emptied, newConfig's RequestTimeout when it has one and its Timeout always
// taken.
Config UpdateConfig(Config old, const Config &newConfig);

// What a command starts with: the file at path with cmdConfig over it (UpdateConfig), or, when
// no file of that name exists, cmdConfig alone. Unless timeoutGiven says the command line set
// the time-out, a "timeout" in the file stands, as it does after a reload. Any other failure to
// read or decode the file is the error; the options are no fallback then.
// tableEmptied, when given, tells whether the merge emptied a method "table".
Result<Config> LoadConfig(const std::string &path, const Config &cmdConfig,
                          bool timeoutGiven = true, bool *tableEmptied = nullptr);

// LoadConfig for a command's start-up, which first refuses a negative time-out among the options;
// a failure is written to standard error, as each command reports it. A "table" method that the
// merge empties is logged, as start-up serves "aes-256-cfb" in its place.
std::optional<Config> LoadStartupConfig(const std::string &path, const Config &cmdConfig,
                                        bool timeoutGiven);

} // namespace velkaro
