// Runs the built zefkeydb in a temporary directory and captures what it says.
#ifndef ZEF_TESTS_TOOL_TOOLRUNNER_H
#define ZEF_TESTS_TOOL_TOOLRUNNER_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport.h"

namespace zeftest {

struct ToolResult {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::ostream& operator<<(std::ostream& os, const ToolResult& r) {
  return os << "status " << r.status << "\n--- stdout\n" << r.out << "--- stderr\n" << r.err;
}

class ToolRunner {
 public:
  explicit ToolRunner(const TempDir& dir) : dir_(dir) {}

  // args is shell text (quote what needs quoting); standard input is
  // /dev/null, so the tool never has a terminal to ask on.
  ToolResult run(const std::string& args) const {
    const std::string errFile = dir_.file("tool.stderr");
    ToolResult r;
    r.status =
        runCommand("(cd '" + dir_.path() + "' && " + tool() + " " + args + " </dev/null 2>'" + errFile + "')", &r.out);
    r.err = fileExists(errFile) ? readFile(errFile) : std::string();
    return r;
  }

  static std::string tool() { return std::string(ZEF_BIN_DIR) + "/zefkeydb"; }

 private:
  const TempDir& dir_;
};

// The string values of every "key":"..." member in a JSON text, in order
// (JSON escapes undone; \u00XX as the byte, enough for the tool's output).
inline std::vector<std::string> jsonStrings(const std::string& json, const std::string& key) {
  std::vector<std::string> values;
  const std::string needle = "\"" + key + "\":\"";
  for (size_t pos = json.find(needle); pos != std::string::npos; pos = json.find(needle, pos)) {
    pos += needle.size();
    std::string v;
    while (pos < json.size() && json[pos] != '"') {
      char c = json[pos++];
      if (c == '\\' && pos < json.size()) {
        char e = json[pos++];
        switch (e) {
          case 'n':
            v += '\n';
            break;
          case 't':
            v += '\t';
            break;
          case 'r':
            v += '\r';
            break;
          case 'u':
            v += static_cast<char>(std::stoi(json.substr(pos, 4), nullptr, 16));
            pos += 4;
            break;
          default:
            v += e;
        }
      } else {
        v += c;
      }
    }
    values.push_back(v);
  }
  return values;
}

}  // namespace zeftest

#endif  // ZEF_TESTS_TOOL_TOOLRUNNER_H
