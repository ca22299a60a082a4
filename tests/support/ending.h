#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>

namespace velkaro::test {

// How a command that ends by itself is to end: its exit status and what it wrote.
struct Ending {
  const char *name;
  std::vector<std::string> args;
  // Files of its working directory, by relative path; a name ending in "/" is a directory.
  std::map<std::string, std::string> files;
  int exitCode;
  ::testing::Matcher<std::string> err;
  ::testing::Matcher<std::string> out = ::testing::Eq("");
};

// Writes files into dir.
void CreateFiles(const std::filesystem::path &dir, const std::map<std::string, std::string> &files);

// Runs binary with c's arguments in a fresh working directory holding c's files, and checks
// that it ends within bound as c says.
void ExpectEnding(const std::string &binary, const Ending &c,
                  std::chrono::seconds bound = std::chrono::seconds(20));

} // namespace velkaro::test
