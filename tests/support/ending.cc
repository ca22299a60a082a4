/*
 * Runs a command in a temporary directory filled from a table entry and compares its exit status
 * and output with that entry.
 */
#include "support/ending.h"

#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/tempdir.h"

namespace velkaro::test {

void CreateFiles(const std::filesystem::path &dir,
                 const std::map<std::string, std::string> &files) {
  for (const auto &[name, content] : files) {
    // The map is sorted, so "a/" comes before "a/b" and the directory exists when its file is
    // written.
    if (name.ends_with('/'))
      std::filesystem::create_directories(dir / name);
    else
      std::ofstream(dir / name, std::ios::binary) << content;
  }
}

void ExpectEnding(const std::string &binary, const Ending &c, std::chrono::seconds bound) {
  SCOPED_TRACE(c.name);
  const TempDir dir("velkaro-ending");
  CreateFiles(dir.path(), c.files);
  // Declared after dir, so a command still running is killed before dir is destroyed.
  Process command(binary, c.args, dir.path().string());
  std::optional<ExitStatus> status = command.WaitExit(bound);
  // Returns from the function on a time-out, so status is not read while empty.
  ASSERT_TRUE(status) << "still running; stderr: " << command.Stderr();
  EXPECT_EQ(status->exitCode, c.exitCode);
  EXPECT_THAT(command.Stderr(), c.err);
  EXPECT_THAT(command.Stdout(), c.out);
}

} // namespace velkaro::test
