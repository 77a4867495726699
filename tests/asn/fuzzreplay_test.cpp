// Replays the fuzz corpora (seeds and found inputs) through the same entry
// functions that the libFuzzer targets call: fuzz/corpus/<target>/<file>.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../../fuzz/fuzz_entries.h"
#include "testsupport.h"

namespace {

// Walks the corpus directory, looks up a fuzz target by each subdirectory's name and runs that
// target on every entry inside. A directory without a target stops the test, and the counts at the
// end catch a target without a directory.
TEST(FuzzReplay, EveryCorpusFileRunsClean) {
  const std::filesystem::path corpus =
      std::filesystem::path(ZEF_TEST_DATA_DIR).parent_path().parent_path() / "fuzz" / "corpus";
  ASSERT_TRUE(std::filesystem::is_directory(corpus)) << corpus;
  size_t targets = 0;
  size_t files = 0;
  for (const auto& dir : std::filesystem::directory_iterator(corpus)) {
    if (!dir.is_directory()) continue;
    const std::string name = dir.path().filename().string();
    const zeffuzz::Target* target = zeffuzz::findTarget(name.c_str());
    ASSERT_NE(target, nullptr) << "corpus directory without a fuzz entry: " << name;
    ++targets;
    for (const auto& f : std::filesystem::directory_iterator(dir.path())) {
      // If a target's check fails, the trace names the input file that caused it.
      SCOPED_TRACE(f.path().string());
      const std::string bytes = zeftest::readFile(f.path().string());
      target->run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      ++files;
    }
  }
  size_t expected = 0;
  zeffuzz::targets(expected);
  EXPECT_EQ(targets, expected);
  // More files than targets means that at least one target has several inputs.
  EXPECT_GT(files, targets);
}

}  // namespace
