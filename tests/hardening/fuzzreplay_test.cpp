// Every input kept under fuzz/table-corpus/<target>/ for the table and
// record-fields targets (seeds made by the storages, and the inputs that
// once made a target fail) runs through the same entry as the fuzzer.
#include <gtest/gtest.h>

#include <dirent.h>

#include <string>
#include <vector>

#include "table_entries.h"
#include "testsupport.h"

namespace {

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') names.push_back(dir + "/" + e->d_name);
    }
    closedir(d);
  }
  return names;
}

TEST(TableFuzzReplay, EveryCorpusFileRunsClean) {
  size_t count = 0;
  const zeftablefuzz::Target* targets = zeftablefuzz::targets(count);
  for (size_t i = 0; i < count; ++i) {
    const std::vector<std::string> inputs = filesIn(std::string(ZEF_FUZZ_TABLE_CORPUS_DIR) + "/" + targets[i].name);
    EXPECT_FALSE(inputs.empty()) << "no corpus for " << targets[i].name;
    for (const std::string& path : inputs) {
      SCOPED_TRACE(path);
      const std::string bytes = zeftest::readFile(path);
      targets[i].run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      EXPECT_TRUE(FileDBStorage::fileMap.empty());
    }
  }
}

}  // namespace
