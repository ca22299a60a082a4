/*
 * Builds a small metrics text through Family and Sample calls and compares the whole result, so
 * order, escaping and number formats are all checked at once.
 */
#include "velkaro/exposition.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace velkaro {
namespace {

TEST(Exposition, WritesEachFamilyAheadOfItsSamplesWithEscapedTexts) {
  Exposition out;
  out.Family("demo_total", "counter", "A \\ and\na new line.");
  // 2^64 - 1 has no exact double, so this value keeps its digits only if integers are written
  // without passing through one.
  out.Sample({}, std::uint64_t{18446744073709551615u});
  out.Sample({{"port", "8388"}, {"odd", "quote \" backslash \\ line\n"}}, std::uint64_t{0});
  out.Family("demo_seconds", "gauge", "Fractions.");
  out.Sample({}, 1797878919.37);
  out.Sample({{"v", "nan"}}, std::nan(""));
  out.Sample({{"v", "inf"}}, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(out.Take(), "# HELP demo_total A \\\\ and\\na new line.\n"
                        "# TYPE demo_total counter\n"
                        "demo_total 18446744073709551615\n"
                        "demo_total{port=\"8388\",odd=\"quote \\\" backslash \\\\ line\\n\"} 0\n"
                        "# HELP demo_seconds Fractions.\n"
                        "# TYPE demo_seconds gauge\n"
                        "demo_seconds 1797878919.37\n"
                        "demo_seconds{v=\"nan\"} NaN\n"
                        "demo_seconds{v=\"inf\"} -Inf\n");
  // Take hands over the text and leaves the writer empty.
  EXPECT_EQ(out.Take(), "");
}

} // namespace
} // namespace velkaro
