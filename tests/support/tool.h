#pragma once

// Running a real tool to its end, and reading the Prometheus scrapes that curl fetches.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace velkaro::test {

// A tool run to its end: its exit code and what it printed.
struct ToolRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs program with args in dir, for at most 30 seconds.
ToolRun RunTool(const std::string &program, const std::vector<std::string> &args,
                const std::filesystem::path &dir);

// Every sample of a scrape, by its name and labels as written.
std::map<std::string, double> Samples(const std::string &scrape);

// What the metrics endpoint on a loopback port answers, fetched by curl run in dir.
std::string Scrape(std::uint16_t metricsPort, const std::filesystem::path &dir);

// The value of one sample of a scrape, by its name and labels as written; -1 when absent.
double Sample(const std::string &scrape, const std::string &series);

} // namespace velkaro::test
