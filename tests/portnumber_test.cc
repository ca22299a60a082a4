/*
 * Checks the two ways to get a 16-bit port, from text and from a wide integer: the limits 0 and
 * 65535 are accepted, values outside them are refused, and the error message repeats the rejected
 * input.
 */
#include "velkaro/portnumber.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace velkaro {
namespace {

TEST(ParsePort, TakesDecimalDigitsFromZeroTo65535) {
  const struct {
    std::string_view text;
    // Empty where the text must be refused. Leading zeros are fine at any length, but signs,
    // blanks and exponents are not.
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"0", 0},      {"8388", 8388},      {"65535", 65535}, {"09000", 9000}, {"000000080", 80},
      {"65536", {}}, {"99999999999", {}}, {"", {}},         {"-1", {}},      {"+80", {}},
      {"1.5", {}},   {"abc", {}},         {" 80", {}},      {"80 ", {}},     {"8e3", {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::uint16_t> port = ParsePort(c.text);
    ASSERT_EQ(static_cast<bool>(port), c.port.has_value());
    if (port)
      EXPECT_EQ(*port, *c.port);
    else
      EXPECT_EQ(port.error().message(), fmt::format("invalid port {:?}", c.text));
  }
}

TEST(PortNumber, TakesWholeNumbersFromZeroTo65535) {
  EXPECT_EQ(*PortNumber(0), 0);
  EXPECT_EQ(*PortNumber(65535), 65535);
  EXPECT_EQ(PortNumber(-1).error().message(), "invalid port -1");
  EXPECT_EQ(PortNumber(65536).error().message(), "invalid port 65536");
  // The low 32 bits are all zero, so narrowing before the range check would turn this into valid
  // port 0.
  EXPECT_FALSE(PortNumber(std::int64_t{1} << 40));
}

} // namespace
} // namespace velkaro
