/*
 * Feeds argument lists to an option parser and checks the status, the message and the variables it
 * wrote. An OptionSet is given the address of a variable with each option, so options are defined
 * first, Parse runs second, and the variables must stay alive throughout. The table tests for
 * accepted forms and failures go through parse(), which binds one fixed set of options to a fresh
 * Values. Tests that need Given, Usage or other definitions build their own OptionSet.
 */
#include "velkaro/flags.h"

#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velkaro::server {
namespace {

// The values the options of one parse end up with.
struct Values {
  // These initial values repeat the defaults that parse() registers. A case expecting an untouched
  // field compares the two, so change a default in both places.
  bool debug = false;
  bool version = false;
  std::int64_t port = 0;
  std::int64_t timeout = 300;
  std::string config = "config.json";
  std::string password;

  // Being defaulted, this compares a newly added field without further work, whereas the printer
  // below must be extended by hand.
  friend bool operator==(const Values &, const Values &) = default;
  friend std::ostream &operator<<(std::ostream &out, const Values &v) {
    return out << "d=" << v.debug << " version=" << v.version << " p=" << v.port
               << " t=" << v.timeout << " c=" << v.config << " k=" << v.password;
  }
};

// Keeps the outcome beside the values, so a test can check both after the OptionSet is gone.
struct Parsed {
  ParseOutcome outcome;
  Values values;
};

Parsed parse(std::vector<std::string> args) {
  Parsed parsed;
  // The options write straight into the result through this reference, so Parse has to finish
  // before the result is returned.
  Values &v = parsed.values;
  OptionSet options;
  options.Switch("version", &v.version, false, "print version");
  options.Text("c", &v.config, "config.json", "specify config file");
  options.Text("k", &v.password, "", "password");
  options.Integer("p", &v.port, 0, "server port");
  options.Integer("t", &v.timeout, 300, "timeout in seconds");
  options.Switch("d", &v.debug, false, "print debug message");
  parsed.outcome = options.Parse(args);
  return parsed;
}

// Starts from the defaults and applies one change, so a case names just the fields that differ and
// still checks that the others kept their defaults.
Values with(auto change) {
  Values v;
  change(v);
  return v;
}

struct Case {
  const char *name;
  std::vector<std::string> args;
  Values want;
};

TEST(OptionSetTest, AcceptsEveryWrittenForm) {
  // The prefix picks the base: 0x1F90 is 4096 + 3840 + 144 = 8080, and 0777 is 448 + 56 + 7 = 511.
  const Case cases[] = {
      {"nothing", {}, Values{}},
      {"value as next argument", {"-p", "9000"}, with([](Values &v) { v.port = 9000; })},
      {"value after equals", {"-p=9000"}, with([](Values &v) { v.port = 9000; })},
      {"two hyphens", {"--p", "9000", "--k=x"}, with([](Values &v) {
         v.port = 9000;
         v.password = "x";
       })},
      {"text value with equals inside", {"-k=a=b"}, with([](Values &v) { v.password = "a=b"; })},
      {"empty text after equals", {"-c="}, with([](Values &v) { v.config = ""; })},
      {"value that looks like an option", {"-k", "-p"}, with([](Values &v) { v.password = "-p"; })},
      {"bare switch", {"-d"}, with([](Values &v) { v.debug = true; })},
      {"switch never takes the next argument", {"-d", "false"}, with([](Values &v) {
         // Here "false" is the first non-option, so parsing ends there with debug already true.
         // Turning a switch off takes the equals form.
         v.debug = true;
       })},
      {"switch turned off explicitly", {"-d", "-d=false"}, Values{}},
      {"switch spellings", {"-d=T", "-version=True"}, with([](Values &v) {
         v.debug = true;
         v.version = true;
       })},
      {"switch off by 0", {"-d=1", "-d=0"}, Values{}},
      {"later value wins", {"-p", "1", "-p", "2"}, with([](Values &v) { v.port = 2; })},
      {"hexadecimal", {"-p", "0x1F90"}, with([](Values &v) { v.port = 8080; })},
      {"upper case hexadecimal prefix", {"-p", "0XfF"}, with([](Values &v) { v.port = 255; })},
      {"octal", {"-p", "0777"}, with([](Values &v) { v.port = 511; })},
      {"zero", {"-t", "0"}, with([](Values &v) { v.timeout = 0; })},
      {"signs", {"-p", "+5", "-t=-0x10"}, with([](Values &v) {
         // The sign comes before the base prefix, so -0x10 reads as minus 16.
         v.port = 5;
         v.timeout = -16;
       })},
      {"largest", {"-p", "9223372036854775807"}, with([](Values &v) { v.port = INT64_MAX; })},
      {"smallest", {"-p", "-9223372036854775808"}, with([](Values &v) { v.port = INT64_MIN; })},
      {"smallest in hexadecimal", {"-p", "-0x8000000000000000"}, with([](Values &v) {
         // The magnitude 2^63 is one more than INT64_MAX, so it fits only once the sign is taken
         // into account.
         v.port = INT64_MIN;
       })},
      {"stops at first non-option", {"-p", "1", "serve", "-p", "2"}, with([](Values &v) {
         // The second -p is left unread behind "serve"; otherwise the port would be 2.
         v.port = 1;
       })},
      {"lone hyphen is a non-option", {"-", "-d"}, Values{}},
      {"stops after double hyphen", {"-d", "--", "-p", "2"}, with([](Values &v) {
         v.debug = true;
       })},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Parsed parsed = parse(c.args);
    EXPECT_EQ(parsed.outcome.status, ParseOutcome::Parsed) << parsed.outcome.message;
    EXPECT_EQ(parsed.values, c.want);
  }
}

// A value written equal to the default still counts as given: -t 300 must win over a file.
TEST(OptionSetTest, TellsWhichOptionsWereGiven) {
  std::int64_t timeout = 0, port = 0;
  bool debug = false;
  OptionSet options;
  options.Integer("t", &timeout, 300, "timeout in seconds");
  options.Integer("p", &port, 0, "server port");
  options.Switch("d", &debug, false, "print debug message");
  // Both values given equal their defaults, so comparing values could not tell that they were
  // written. Parsing ends at "rest", which leaves p defined but not given.
  const std::vector<std::string> args = {"--t=300", "-d=false", "rest", "-p", "1"};
  ASSERT_EQ(options.Parse(args).status, ParseOutcome::Parsed);
  EXPECT_TRUE(options.Given("t"));
  EXPECT_TRUE(options.Given("d"));
  EXPECT_FALSE(options.Given("p")) << "given after the first non-option";
  // A name that was never defined yields false, just like an option that was not given.
  EXPECT_FALSE(options.Given("x"));
}

TEST(OptionSetTest, FailsWithOneLineThatSaysWhy) {
  struct Failure {
    std::vector<std::string> args;
    const char *message;
  };
  // Messages name an option with one hyphen and without its value, so --nope=1 is reported as
  // -nope, while bad syntax is echoed as written. 08 is a parse error because the leading zero
  // selects octal, which has no digit 8. Well-formed numbers beyond 64 signed bits, such as 2^63,
  // get the range message instead.
  const Failure cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-p"}, "flag needs an argument: -p"},
      {{"-d", "-k"}, "flag needs an argument: -k"},
      {{"-p", "abc"}, R"(invalid value "abc" for flag -p: parse error)"},
      {{"-p="}, R"(invalid value "" for flag -p: parse error)"},
      {{"-p", "9000.5"}, R"(invalid value "9000.5" for flag -p: parse error)"},
      {{"-p", "1_000"}, R"(invalid value "1_000" for flag -p: parse error)"},
      {{"-p", "0x"}, R"(invalid value "0x" for flag -p: parse error)"},
      {{"-p", "08"}, R"(invalid value "08" for flag -p: parse error)"},
      {{"-p", "0b1"}, R"(invalid value "0b1" for flag -p: parse error)"},
      {{"-p", "-"}, R"(invalid value "-" for flag -p: parse error)"},
      {{"-p", " 1"}, R"(invalid value " 1" for flag -p: parse error)"},
      {{"-p", "9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -p: value out of range)"},
      {{"-p", "-9223372036854775809"},
       R"(invalid value "-9223372036854775809" for flag -p: value out of range)"},
      {{"-t=0x10000000000000000"},
       R"(invalid value "0x10000000000000000" for flag -t: value out of range)"},
      {{"-d=yes"}, R"(invalid boolean value "yes" for -d: parse error)"},
      {{"-d="}, R"(invalid boolean value "" for -d: parse error)"},
      {{"-d=tRUE"}, R"(invalid boolean value "tRUE" for -d: parse error)"},
      {{"-d=\"\t"}, R"(invalid boolean value "\"\t" for -d: parse error)"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-p", "1", "-x", "-p", "2"}, "flag provided but not defined: -x"},
  };
  for (const Failure &c : cases) {
    // front() needs a non-empty list, so a row without arguments cannot be added here.
    SCOPED_TRACE(c.args.front());
    Parsed parsed = parse(c.args);
    EXPECT_EQ(parsed.outcome.status, ParseOutcome::Failed);
    EXPECT_EQ(parsed.outcome.message, c.message);
  }
}

TEST(OptionSetTest, HelpIsAskedForUnlessDefined) {
  for (std::string help : {"-h", "-help", "--h", "--help", "-help=1"}) {
    SCOPED_TRACE(help);
    // The undefined -x would fail the parse, so HelpAsked shows that parsing ends at the help
    // option.
    Parsed parsed = parse({"-p", "1", help, "-x"});
    EXPECT_EQ(parsed.outcome.status, ParseOutcome::HelpAsked);
    EXPECT_EQ(parsed.outcome.message, "");
  }
  bool help = false;
  OptionSet options;
  // Defining h takes precedence over the built-in meaning, so the same argument now parses as an
  // ordinary switch.
  options.Switch("h", &help, false, "a program's own -h");
  std::vector<std::string> args = {"-h"};
  EXPECT_EQ(options.Parse(args).status, ParseOutcome::Parsed);
  EXPECT_TRUE(help);
}

TEST(OptionSetTest, UsageListsOptionsSortedWithDefaults) {
  bool on = true;
  bool off = false;
  std::int64_t number = 0;
  std::string text;
  OptionSet options;
  // The default mixes a quote, a newline, a control byte, a valid UTF-8 letter (c3 a9) and a stray
  // ff. The listing escapes all but the letter, while the variable receives the raw bytes.
  options.Text("path", &text, "a \"b\"\n\x01\xc3\xa9\xff", "a path");
  options.Switch("verbose", &on, true, "talk");
  options.Integer("core", &number, -3, "cores");
  options.Switch("d", &off, false, "debug");
  // The options were defined as path, verbose, core, d but are listed by name.
  EXPECT_EQ(options.Usage("./prog"), "Usage of ./prog:\n"
                                     "  -core=-3: cores\n"
                                     "  -d=false: debug\n"
                                     "  -path=\"a \\\"b\\\"\\n\\x01\xc3\xa9\\xff\": a path\n"
                                     "  -verbose=true: talk\n");
  // Parse has not been called, so -3 can only come from the definition.
  EXPECT_EQ(number, -3) << "defining an option stores its default";
  EXPECT_EQ(text, "a \"b\"\n\x01\xc3\xa9\xff");
}

TEST(QuoteTest, EscapesLikeTheUsageListingShowsDefaults) {
  EXPECT_EQ(Quote(""), R"("")");
  EXPECT_EQ(Quote("config.json"), R"("config.json")");
  EXPECT_EQ(Quote("\\\a\b\f\r\v\x7f"), R"("\\\a\b\f\r\v\x7f")");
  EXPECT_EQ(Quote("\xc2\x85 \xe2\x82\xac \xed\xa0\x80"),
            "\"\\u0085 \xe2\x82\xac \\xed\\xa0\\x80\"");
}

} // namespace
} // namespace velkaro::server
