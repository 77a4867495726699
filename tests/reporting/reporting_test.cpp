// How ctest reports the tests of a program: the fixture's tests, run by
// ctest with ZEF_REPORTING_FIXTURE set, are reported as failed where their
// suite's set-up threw or failed, as skipped where the test skipped itself,
// and as passed otherwise.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "testsupport.h"

namespace zeftest {
namespace {

TEST(TestReporting, FailedSetUpIsAFailureAndOnlyASkipIsASkip) {
  std::string out;
  const int status = runCommand(
      "ZEF_REPORTING_FIXTURE=1 '" ZEF_CTEST "' --test-dir '" ZEF_REPORTING_FIXTURE_DIR "' --no-tests=error 2>&1", &out);
  EXPECT_NE(status, 0) << out;

  struct Case {
    const char* test;
    const char* reported;
  };
  const Case cases[] = {
      {"ReportingSetUpThrows.Test", "\\*\\*\\*Failed"},
      {"ReportingSetUpFails.Test", "\\*\\*\\*Failed"},
      {"ReportingTestSkips.Test", "\\*\\*\\*Skipped"},
      {"ReportingTestPasses.Test", "Passed"},
  };
  for (const Case& c : cases) {
    // "  1/4 Test #1: ReportingSetUpThrows.Test ......***Failed    0.01 sec"
    const std::regex line(std::string("Test +#[0-9]+: ") + c.test + " \\.*.*" + c.reported + " ");
    EXPECT_TRUE(std::regex_search(out, line)) << c.test << " should be reported " << c.reported << " in\n" << out;
  }
}

}  // namespace
}  // namespace zeftest
