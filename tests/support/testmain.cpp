// The main of every test program. When a suite's set-up throws or fails,
// the test framework records the failure on the suite and marks each of its
// tests skipped; ctest runs each test on its own and reports one whose output
// shows a skip as skipped, whatever the exit status. So each such test is
// failed here as it starts, and is reported as the failure it is.
#include <gtest/gtest.h>

namespace {

class FailTestsOfAFailedSuiteSetUp : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo& test) override {
    const ::testing::TestSuite* suite = ::testing::UnitTest::GetInstance()->current_test_suite();
    if (suite != nullptr && suite->ad_hoc_test_result().Failed()) {
      ADD_FAILURE() << "the set-up of " << test.test_suite_name() << " failed (see above)";
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // After the printer, which shows the failure this adds.
  ::testing::UnitTest::GetInstance()->listeners().Append(new FailTestsOfAFailedSuiteSetUp);
  return RUN_ALL_TESTS();
}
