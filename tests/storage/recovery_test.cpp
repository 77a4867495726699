// The repair routine: what a killed process can leave behind, and what the
// routine must refuse to touch.
#include <gtest/gtest.h>

#include "filedbkeptcopy.h"
#include "filedbrecovery.h"
#include "storagefixture.h"

using namespace zeftest;

namespace {

class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fileInfo(dir.file("db"), 2);
    FileDBKeyStorage::newFile(*d, ZEFString(table));
    auto s = connect<FileDBKeyStorage>(*d, table);
    for (int i = 1; i <= 3; ++i) {
      ZEFASNKeyRecord r = keyRecord("r" + std::to_string(i), i);
      s->insertRecord(r);
    }
  }

  long repair(const std::string& password = "secret", bool checkOnly = false) {
    lines.clear();
    FileDBRecovery r(ZEFString(table), pw(password), checkOnly, [this](const std::string& l) { lines += l + "\n"; });
    return r.run();
  }

  long openCode() {
    return codeOf([&] { connect<FileDBKeyStorage>(*fileInfo(dir.file("db")), table); });
  }

  struct Refusal {
    long code = 0;
    std::string message;
  };
  // A read-only open, which recovers nothing; its code and message.
  Refusal readOnlyOpen() {
    Refusal r;
    try {
      connect<FileDBKeyStorage>(*fileInfo(dir.file("db"), 1, 0), table);
    } catch (const ZEFException& e) {
      r.code = e.getError();
      r.message = e.getMessage();
    }
    return r;
  }

  uint32_t records() {
    auto s = connect<FileDBKeyStorage>(*fileInfo(dir.file("db")), table);
    std::unique_ptr<ZEFASNKeyRecordContainer> all(s->getRecordByIndex(MultiIndexKind{0}, ZEFASNInteger(0)));
    return static_cast<uint32_t>(all->size());
  }

  TempDir dir;
  const std::string table = dir.file("db.keydb");
  const std::string kept = table + FileDBKeptCopy::kSuffix;
  std::string lines;
};

TEST_F(RecoveryTest, ASoundTableIsLeftAlone) {
  const std::string before = readFile(table);
  EXPECT_EQ(repair(), 0);
  EXPECT_EQ(lines, "");
  EXPECT_EQ(readFile(table), before);
}

TEST_F(RecoveryTest, APartlyAppendedSlotIsDropped) {
  std::string b = readFile(table);
  b += std::string(1234, '\x01');
  writeFile(table, b);
  ASSERT_EQ(openCode(), zef_err::kBadContent);
  // Check only: the result and lines the repair would give; nothing changes.
  EXPECT_EQ(repair("secret", true), 0);
  EXPECT_NE(lines.find("would drop"), std::string::npos) << lines;
  EXPECT_EQ(readFile(table), b);
  EXPECT_EQ(repair(), 0);
  EXPECT_NE(lines.find("partly appended slot"), std::string::npos) << lines;
  EXPECT_EQ(records(), 3u);
}

// Slots past the N the header counts: whole valid ones are committed data
// whose header did not reach the disk, and are kept; only what follows them
// and is shorter than a slot is a partly appended one.
TEST_F(RecoveryTest, WholeValidSlotsPastTheHeaderCountAreKept) {
  const std::string sound = readFile(table);
  auto slotOf = [](const std::string& label, uint32_t id) {
    std::string bytes = keySlot(keyRecord(label, id), id, id).bytes;
    bytes.resize(5000, '\0');
    return bytes;
  };
  const std::string a = slotOf("r4", 4), b = slotOf("r5", 5);
  std::string damaged = a;
  damaged[60] ^= 0x55;
  struct Case {
    const char* what;
    std::string tail;
    long result;
    uint32_t records;  // after the repair
    const char* line;
  } cases[] = {
      {"two whole slots", a + b, 0, 5, "kept 2 whole valid slots"},
      {"two whole slots and a partial one", a + b + a.substr(0, 777), 0, 5, "dropped 777 bytes"},
      {"a damaged slot, then a partial one", damaged + a.substr(0, 10), 0, 3, "dropped 5010 bytes"},
      {"a damaged slot, then a valid one", damaged + b, zef_err::kBadContent, 0, "follows a damaged one"},
      {"a whole slot of zero bytes", std::string(5000, '\0'), 0, 3, "dropped 5000 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(table, sound + c.tail);
    ASSERT_EQ(openCode(), zef_err::kBadContent);
    EXPECT_EQ(repair("secret", true), c.result) << lines;  // check only: what repair would do
    const std::string said = lines;
    EXPECT_TRUE(readFile(table) == sound + c.tail) << "check only changed the table";
    EXPECT_EQ(repair(), c.result) << lines;
    EXPECT_NE(lines.find(c.line), std::string::npos) << lines;
    EXPECT_EQ(repairLinesAsDone(said), lines);
    if (c.result == 0) {
      EXPECT_EQ(records(), c.records);
    } else {
      EXPECT_TRUE(readFile(table) == sound + c.tail) << "a refused repair changed the table";
    }
  }
}

TEST_F(RecoveryTest, AStaleDatabaseHashIsRecomputedWhenEverySlotIsSound) {
  // An update whose slot reached the file but whose commit did not: the
  // slot of record 2 holds a new, complete record.
  ZEFASNKeyRecord updated = keyRecord("r2-new", 22);
  const CraftedSlot slot = keySlot(updated, 2, 2);
  std::string b = readFile(table);
  b.replace(88 + 5000, slot.bytes.size(), slot.bytes);
  std::fill(b.begin() + ptrdiff_t(88 + 5000 + slot.bytes.size()), b.begin() + 88 + 2 * ptrdiff_t{5000}, '\0');
  writeFile(table, b);
  ASSERT_EQ(openCode(), zef_err::kBadContent);
  EXPECT_EQ(repair(), 0);
  EXPECT_NE(lines.find("recomputed the database hash"), std::string::npos) << lines;
  auto s = connect<FileDBKeyStorage>(*fileInfo(dir.file("db")), table);
  std::unique_ptr<ZEFASNKeyRecord> r(s->getRecordByIndex(UniqueIndexKind{0}, ZEFASNInteger(2)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->getLabel().getValue().str(), "r2-new");
}

TEST_F(RecoveryTest, ADamagedSlotIsReportedAndNothingIsSealed) {
  std::string b = readFile(table);
  b[88 + 5000 + 40] ^= 0x55;  // inside the certificate of record 2
  writeFile(table, b);
  EXPECT_EQ(repair(), zef_err::kBadContent);
  EXPECT_NE(lines.find("slot 1 "), std::string::npos) << lines;
  EXPECT_EQ(readFile(table), b);
}

TEST_F(RecoveryTest, ACompleteKeptCopyIsRestoredOverAHalfRewrittenTable) {
  const std::string good = readFile(table);
  writeFile(kept, good);
  std::string half = good;
  half.replace(88, 5000, std::string(5000, '\0'));  // copy-back stopped part way
  writeFile(table, half);
  // Read-only, the open refuses and says what to run; the repair restores.
  const Refusal refused = readOnlyOpen();
  EXPECT_EQ(refused.code, zef_err::kBadContent);
  EXPECT_NE(refused.message.find("run a read-write command or repair"), std::string::npos) << refused.message;
  EXPECT_EQ(repair(), 0);
  EXPECT_NE(lines.find("restored"), std::string::npos) << lines;
  EXPECT_FALSE(fileExists(kept));
  EXPECT_EQ(records(), 3u);

  // A read-write open restores the copy by itself.
  writeFile(kept, good);
  writeFile(table, half);
  EXPECT_EQ(records(), 3u);
  EXPECT_FALSE(fileExists(kept));
  EXPECT_EQ(readFile(table), good);

  // Without a copy beside it, the same table keeps its code.
  writeFile(table, half);
  EXPECT_EQ(openCode(), zef_err::kBadContent);
  EXPECT_EQ(readOnlyOpen().message.find("run a read-write"), std::string::npos);
}

TEST_F(RecoveryTest, AnIncompleteOrStaleKeptCopyIsRemoved) {
  const std::string good = readFile(table);
  writeFile(kept, good.substr(0, 88 + 5000 + 17));  // the copy was being written
  EXPECT_EQ(repair(), 0);
  EXPECT_NE(lines.find("copy of an interrupted rewrite"), std::string::npos) << lines;
  EXPECT_FALSE(fileExists(kept));
  EXPECT_EQ(readFile(table), good);
}

TEST_F(RecoveryTest, AWrongPasswordChangesNothing) {
  std::string b = readFile(table) + "tail";
  writeFile(table, b);
  writeFile(kept, b);
  EXPECT_EQ(repair("not the password"), zef_err::kWrongPassword);
  EXPECT_EQ(readFile(table), b);
  EXPECT_TRUE(fileExists(kept));
}

TEST_F(RecoveryTest, ATableHeldByAnotherConnectionIsRefused) {
  auto s = connect<FileDBKeyStorage>(*fileInfo(dir.file("db")), table);
  EXPECT_EQ(repair(), zef_err::kFileLocked);
}

TEST_F(RecoveryTest, OpeningReadWriteRemovesAStaleKeptCopy) {
  writeFile(kept, "left by a process killed after its rewrite");
  connect<FileDBKeyStorage>(*fileInfo(dir.file("db")), table).reset();
  EXPECT_FALSE(fileExists(kept));
}

}  // namespace
