/*
 * Runs command-line tools as child processes and turns the metrics text fetched that way into
 * numbers. A scrape goes from curl's standard output through Samples, which builds a map, to one
 * lookup in Sample.
 */
#include "support/tool.h"

#include <chrono>
#include <sstream>

#include "support/process.h"

namespace velkaro::test {

ToolRun RunTool(const std::string &program, const std::vector<std::string> &args,
                const std::filesystem::path &dir) {
  Process tool(program, args, dir.string());
  std::optional<ExitStatus> status = tool.WaitExit(std::chrono::seconds(30));
  // No status within the 30 seconds becomes exit code -1.
  return {status ? status->exitCode : -1, tool.Stdout(), tool.Stderr()};
}

std::map<std::string, double> Samples(const std::string &scrape) {
  std::map<std::string, double> values;
  std::istringstream in(scrape);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.front() == '#')
      continue;
    // Split at the last blank, as label values may hold blanks themselves: up{a="b c"} 1 gives the
    // key up{a="b c"} and the value 1.
    const std::size_t blank = line.rfind(' ');
    values[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
  }
  return values;
}

std::string Scrape(std::uint16_t metricsPort, const std::filesystem::path &dir) {
  return RunTool("/usr/bin/curl",
                 {"-sS", "--max-time", "10",
                  "http://127.0.0.1:" + std::to_string(metricsPort) + "/metrics"},
                 dir)
      .out;
}

double Sample(const std::string &scrape, const std::string &series) {
  const std::map<std::string, double> values = Samples(scrape);
  const auto found = values.find(series);
  return found == values.end() ? -1 : found->second;
}

} // namespace velkaro::test
