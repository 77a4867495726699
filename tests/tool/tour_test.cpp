// The README's tour, pasted line by line into a shell in an empty
// directory: every line succeeds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport.h"
#include "toolrunner.h"

namespace zeftest {
namespace {

// The indented lines of the README's section "A tour of zefkeydb".
std::vector<std::string> tourLines() {
  const std::string readme = readFile(std::string(ZEF_SOURCE_DIR) + "/README.md");
  const size_t start = readme.find("## A tour of zefkeydb");
  if (start == std::string::npos) return {};
  const size_t end = readme.find("\n## ", start + 1);
  const std::string section = readme.substr(start, end == std::string::npos ? std::string::npos : end - start);
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < section.size();) {
    const size_t nl = section.find('\n', pos);
    const std::string line = section.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (line.rfind("    ", 0) == 0) lines.push_back(line.substr(4));
    pos = nl == std::string::npos ? section.size() : nl + 1;
  }
  return lines;
}

TEST(ToolTour, EveryLineOfTheReadmeTourSucceeds) {
  const std::vector<std::string> lines = tourLines();
  ASSERT_GT(lines.size(), 20u);
  TempDir dir;
  writeFile(dir.file("line.sh"), "");
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE("line " + std::to_string(i + 1) + ": " + lines[i]);
    writeFile(dir.file("line.sh"), lines[i] + "\n");
    std::string out;
    const int status =
        runCommand("cd '" + dir.path() + "' && PATH='" + ZEF_BIN_DIR + "':\"$PATH\" sh line.sh </dev/null 2>&1", &out);
    ASSERT_EQ(status, 0) << out;
  }
}

}  // namespace
}  // namespace zeftest
