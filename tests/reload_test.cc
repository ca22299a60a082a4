// Drives the reload in-process against the real port registry and listeners. Port texts made
// only of zeros each bind a free port of their own while staying distinct keys, so these tests
// never race other processes for a port.
#include "velkaro-server/reload.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/tempdir.h"
#include "velkaro-server/server.h"
#include "velkaro/config.h"
#include "velkaro/log.h"
#include "velkaro/timeouts.h"

namespace velkaro::server {
namespace {

using namespace std::chrono_literals;
using PortMap = std::map<std::string, std::string>;

// Whether something accepts TCP connections on the loopback port.
bool accepts(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

class ReloadTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The reload's log lines go to a file of the test's own.
    logFd_ = ::open((dir_ / "log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    SetLogOutput(logFd_);
    server_.ioThreads().Start(1);
  }

  void TearDown() override {
    server_.ports().closeAll();
    SetLogOutput(STDERR_FILENO);
    ::close(logFd_);
  }

  void Reload(const std::string &json) {
    std::ofstream(configFile_, std::ios::binary | std::ios::trunc) << json;
    updatePasswd(server_);
  }

  // The port, or null when it is not configured.
  std::shared_ptr<Port> listener(const std::string &port) { return server_.ports().find(port); }

  velkaro::test::TempDir temp_{"velkaro-reload"};
  const std::filesystem::path dir_ = temp_.path();
  const std::string configFile_ = (dir_ / "config.json").string();
  // Its record starts with an empty port map, as start-up's does before the first reload.
  Server server_{configFile_, DebugLog(false)};
  int logFd_ = -1;
};

TEST_F(ReloadTest, PortsFollowTheFileAndEveryPortIsBoundOnReturn) {
  Reload(R"({"port_password": {"0": "kept", "00": "old", "000": "going"}})");
  std::shared_ptr<Port> kept = listener("0");
  std::shared_ptr<Port> changed = listener("00");
  std::shared_ptr<Port> going = listener("000");
  // Registered and accepting before the reload returns: a hang-up right behind it finds them.
  for (const auto &ln : {kept, changed, going}) {
    ASSERT_NE(ln, nullptr);
    EXPECT_TRUE(accepts(ln->LocalAddr().port()));
  }

  Reload(R"({"port_password": {"0": "kept", "00": "new"}})");
  EXPECT_EQ(listener("0"), kept) << "an unchanged port keeps its listener";
  EXPECT_TRUE(accepts(kept->LocalAddr().port()));

  std::shared_ptr<Port> reopened = listener("00");
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(reopened->password(), "new");
  EXPECT_NE(reopened, changed);
  EXPECT_FALSE(accepts(changed->LocalAddr().port())) << "the old listener of a changed port";
  EXPECT_TRUE(accepts(reopened->LocalAddr().port()));

  EXPECT_EQ(listener("000"), nullptr);
  EXPECT_FALSE(accepts(going->LocalAddr().port())) << "a removed port";
}

// A port whose bind failed never listened: when the file no longer names it, it is forgotten
// without a line that says it was closed.
TEST_F(ReloadTest, PortThatNeverListenedIsNotSaidToCloseWhenDeleted) {
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr *>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));

  Reload(fmt::format(R"({{"port_password": {{"0": "a", "{}": "b"}}}})", port));
  Reload(R"({"port_password": {"0": "a"}})");
  ::close(taken);
  EXPECT_EQ(listener(port), nullptr);
  std::ostringstream log;
  log << std::ifstream(dir_ / "log").rdbuf();
  EXPECT_NE(log.str().find(fmt::format("error listening port {}: ", port)), std::string::npos)
      << log.str();
  EXPECT_EQ(log.str().find(fmt::format("closing port {} as it's deleted", port)), std::string::npos)
      << log.str();
}

// The file becomes the current record as written, except that an empty method means
// "aes-256-cfb"; the read time-out is the file's. A file that cannot be read, names no port,
// names a method no cipher has or gives a key a value of the wrong kind changes nothing.
TEST_F(ReloadTest, RecordAndTimeoutComeFromTheFile) {
  struct Case {
    const char *name;
    const char *file; // null: no file
    bool replaced;
    std::string method;
    PortMap portPassword;
    std::chrono::seconds timeout;
  };
  const Case cases[] = {
      {"no method", R"({"port_password": {"0": "a"}})", true, "aes-256-cfb", PortMap{{"0", "a"}},
       0s},
      {"table kept", R"({"method": "table", "port_password": {"0": "a"}, "timeout": 7})", true,
       "table", PortMap{{"0", "a"}}, 7s},
      {"no port at all", R"({"method": "rc4-md5", "timeout": 9})", false, "", {}, 5s},
      {"unknown method",
       R"({"method": "aes-512-cfb", "port_password": {"0": "a"}, "timeout": 9})",
       false,
       "",
       {},
       5s},
      {"new key of the wrong kind",
       R"({"port_password": {"0": "a"}, "timeout": 9, "probe_resistance": "yes"})",
       false,
       "",
       {},
       5s},
      {"invalid JSON", R"({"port_password": )", false, "", {}, 5s},
      {"negative timeout", R"({"port_password": {"0": "a"}, "timeout": -1})", false, "", {}, 5s},
      {"missing file", nullptr, false, "", {}, 5s},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::make_shared<Config>();
    start->Timeout = 5;
    server_.applyConfig(start);
    std::filesystem::remove(configFile_);
    if (c.file != nullptr)
      Reload(c.file);
    else
      updatePasswd(server_);
    std::shared_ptr<const Config> now = server_.config();
    if (!c.replaced) {
      EXPECT_EQ(now, start);
    } else {
      EXPECT_NE(now, start);
      EXPECT_EQ(now->Method, c.method);
      EXPECT_EQ(now->PortPassword, c.portPassword);
    }
    EXPECT_EQ(readTimeoutOf(*now), c.timeout);
    server_.ports().closeAll();
  }
}

// A reload that finds no port leaves the listeners alone but makes its empty port map current,
// so the next reload does not take the ports it lacks for removed ones.
TEST_F(ReloadTest, ReloadWithoutPortsChangesNothing) {
  Reload(R"({"port_password": {"0": "a", "00": "b"}})");
  std::shared_ptr<const Config> served = server_.config();
  std::shared_ptr<Port> first = listener("0");
  std::shared_ptr<Port> second = listener("00");

  Reload(R"({"method": "rc4-md5"})");
  EXPECT_EQ(server_.config(), served);
  EXPECT_EQ(listener("0"), first);
  EXPECT_EQ(listener("00"), second);

  // The next reload still compares with the ports served, and closes the one its file lacks.
  Reload(R"({"port_password": {"0": "a"}})");
  EXPECT_EQ(listener("0"), first);
  EXPECT_EQ(listener("00"), nullptr);
  EXPECT_FALSE(accepts(second->LocalAddr().port()));
}

} // namespace
} // namespace velkaro::server
