// The file registry: one entry per open table file, whatever name reaches it.
#include <gtest/gtest.h>

#include <unistd.h>

#include "filedbfileregistry.h"
#include "storagefixture.h"
#include "zef/zeferrors.h"

using namespace zeftest;

namespace {

// A hard link is a second name of the open file: the registry refuses it
// at once, naming the entry, and keeps its one entry and count; a file
// that is not open has none.
TEST(FileRegistry, TwoNamesOfOneFileAreOneEntry) {
  TempDir dir;
  const std::string table = dir.file("db.keydb"), other = dir.file("other.keydb");
  FileDBKeyStorage::newFile(*fileInfo(dir.file("db"), 2), ZEFString(table));
  auto s = connect<FileDBKeyStorage>(*fileInfo(dir.file("db")), table);
  ASSERT_EQ(::link(table.c_str(), other.c_str()), 0);

  const FileDBFileRegistry& registry = FileDBStorage::fileMap;
  EXPECT_EQ(registry.find(ZEFString(table)), s.s);
  try {
    registry.find(ZEFString(other));
    ADD_FAILURE() << "a second name of an open file was not refused";
  } catch (const ZEFDBException& e) {
    EXPECT_EQ(e.getError(), zef_err::kFileOpen);
    EXPECT_NE(e.getMessage().find(other + " is open as " + table), std::string::npos) << e.getMessage();
  }
  EXPECT_EQ(codeOf([&] { connect<FileDBKeyStorage>(*fileInfo(dir.file("other")), other); }), zef_err::kFileOpen);
  ASSERT_EQ(registry.size(), 1u);
  EXPECT_EQ(registry.begin()->first.str(), table);
  EXPECT_EQ(registry.begin()->second.referenceCount, 1u);

  EXPECT_EQ(registry.find(ZEFString(dir.file("closed.keydb"))), nullptr);
  s.reset();
  EXPECT_TRUE(registry.empty());
  EXPECT_EQ(registry.find(ZEFString(other)), nullptr) << "a closed file is no one's";
}

}  // namespace
