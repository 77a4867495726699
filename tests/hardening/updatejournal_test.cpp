// The journal of an update in place, as the repair routine and a read-write
// open treat what a killed process left: a torn slot is put back from a
// complete journal; a journal that would not make the table open (stale, or
// cut short) is removed and changes nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <vector>

#include "faultfs.h"
#include "filedbkeptcopy.h"
#include "hardening.h"

using namespace zefhard;

namespace {

class UpdateJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FileDBKeyStorage::newFile(*fileInfo(base), ZEFString(table));
    Connection<KeyTable> s(base);
    for (int i = 0; i < 3; ++i) {
      ZEFASNKeyRecord r = KeyTable::make(std::string(1, char('a' + i)), i);
      s->insertRecord(r);
      addTo(content, r);
    }
  }

  // The journal an update of slot i would write now, as bytes.
  std::string journalOf(size_t slot) const {
    const std::string image = zeftest::readFile(table);
    const uint64_t position = 80 + slot * 5000;
    std::string j(16, '\0');
    for (int i = 0; i < 8; ++i) j[i] = char(position >> (56 - 8 * i));
    j[11] = char(80);
    j[14] = char(5000 >> 8);
    j[15] = char(5000 & 0xff);
    return j + image.substr(0, 80) + image.substr(position, 5000);
  }

  long repair(std::string& report) {
    FileDBRecovery r(ZEFString(table), pw(), false, [&](const std::string& l) { report += l + "\n"; });
    return r.run();
  }

  zeftest::TempDir dir;
  const std::string base = dir.file("db");
  const std::string table = base + ".keydb";
  const std::string journal = table + FileDBUpdateJournal::kSuffix;
  Content content;
};

TEST_F(UpdateJournalTest, TornSlotIsPutBack) {
  const std::string j = journalOf(1);
  std::string image = zeftest::readFile(table);
  for (size_t i = 80 + 5000 + 200; i < 80 + 10000; ++i) image[i] = '\x5a';  // torn after 200 bytes
  zeftest::writeFile(table, image);
  zeftest::writeFile(journal, j);
  // Read-only, the open refuses (it recovers nothing); the repair puts the
  // slot back.
  auto readOnly = fileInfo(base, ZEFDBConnectInfo::OpenV3, "hard secret", ZEFDBConnectInfo::ReadOnly);
  EXPECT_EQ(codeOf([&] {
              FileDBKeyStorage* s = FileDBKeyStorage::connectFile(*readOnly, ZEFString(table));
              FileDBKeyStorage::disconnect(s, false);
            }),
            zef_err::kBadContent);
  std::string report;
  EXPECT_EQ(repair(report), 0) << report;
  EXPECT_NE(report.find("put back the record of an interrupted update"), std::string::npos) << report;
  EXPECT_FALSE(zeftest::fileExists(journal));
  EXPECT_EQ(reopen<KeyTable>(base, "hard secret"), content);

  // A read-write open puts it back by itself.
  zeftest::writeFile(table, image);
  zeftest::writeFile(journal, j);
  bool repaired = false;
  EXPECT_EQ(reopen<KeyTable>(base, "hard secret", &repaired), content);
  EXPECT_FALSE(repaired);
  EXPECT_FALSE(zeftest::fileExists(journal));
}

// A header torn while an update committed reads as a wrong password; the
// journal's header proves the password and puts the table back.
TEST_F(UpdateJournalTest, TornHeaderIsPutBackFromTheJournal) {
  const std::string j = journalOf(1);
  std::string image = zeftest::readFile(table);
  for (size_t i = 24; i < 80; ++i) image[i] = '\x33';  // salt and both hashes torn
  zeftest::writeFile(table, image);
  zeftest::writeFile(journal, j);
  // Read-only, the open changes nothing and the header reads as a wrong
  // password; the repair puts it back.
  auto readOnly = fileInfo(base, ZEFDBConnectInfo::OpenV3, "hard secret", ZEFDBConnectInfo::ReadOnly);
  EXPECT_EQ(codeOf([&] {
              FileDBKeyStorage* s = FileDBKeyStorage::connectFile(*readOnly, ZEFString(table));
              FileDBKeyStorage::disconnect(s, false);
            }),
            zef_err::kWrongPassword);
  std::string report;
  EXPECT_EQ(repair(report), 0) << report;
  EXPECT_NE(report.find("put back the record of an interrupted update"), std::string::npos) << report;
  EXPECT_EQ(reopen<KeyTable>(base, "hard secret"), content);

  // A read-write open puts it back by itself.
  zeftest::writeFile(table, image);
  zeftest::writeFile(journal, j);
  bool repaired = false;
  EXPECT_EQ(reopen<KeyTable>(base, "hard secret", &repaired), content);
  EXPECT_FALSE(repaired);
  EXPECT_FALSE(zeftest::fileExists(journal));
}

TEST_F(UpdateJournalTest, JournalThatWouldNotMendIsRemovedUnused) {
  struct Case {
    const char* what;
    bool tableSound;
    size_t cut;  // bytes cut off the journal's end
    bool laterInsert;
  } cases[] = {
      {"stale journal beside a sound table", true, 0, false},
      {"journal cut short", false, 10, false},
      {"stale journal, a record appended since", false, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = zeftest::readFile(table);
    std::string j = journalOf(1);
    j.resize(j.size() - c.cut);
    Content expected = content;
    if (c.laterInsert) {
      Connection<KeyTable> s(base);
      ZEFASNKeyRecord r = KeyTable::make("later", 9);
      s->insertRecord(r);
      addTo(expected, r);
    }
    std::string damaged = zeftest::readFile(table);
    if (!c.tableSound) {
      for (size_t i = 80 + 5000 + 200; i < 80 + 10000; ++i) damaged[i] = '\x5a';
      if (c.laterInsert) damaged += std::string(100, 'x');  // and a partly appended slot
      zeftest::writeFile(table, damaged);
    }
    zeftest::writeFile(journal, j);
    std::string report;
    const long result = repair(report);
    EXPECT_FALSE(zeftest::fileExists(journal)) << report;
    EXPECT_EQ(report.find("put back"), std::string::npos) << report;
    if (c.tableSound) {
      EXPECT_EQ(result, 0) << report;
      EXPECT_EQ(zeftest::readFile(table), before) << "a sound table is left as it is";
    } else {
      EXPECT_NE(result, 0) << "a damaged slot cannot be mended without its journal";
      zeftest::writeFile(table, before);  // the next case starts from the sound table
      if (c.laterInsert) break;
    }
  }
}

TEST_F(UpdateJournalTest, RepairWithAWrongPasswordKeepsTheJournal) {
  const std::string j = journalOf(1);
  std::string image = zeftest::readFile(table);
  for (size_t i = 80 + 5000 + 200; i < 80 + 10000; ++i) image[i] = '\x5a';
  zeftest::writeFile(table, image);
  zeftest::writeFile(journal, j);
  std::string report;
  FileDBRecovery wrong(ZEFString(table), pw("not it"), false, [&](const std::string& l) { report += l + "\n"; });
  EXPECT_EQ(wrong.run(), zef_err::kWrongPassword) << report;
  EXPECT_TRUE(zeftest::fileExists(journal));
  EXPECT_EQ(zeftest::readFile(table), image);
  EXPECT_EQ(repair(report), 0) << report;
  EXPECT_EQ(reopen<KeyTable>(base, "hard secret"), content);
}

TEST_F(UpdateJournalTest, ReadWriteOpenOfASoundTableRemovesAJournal) {
  zeftest::writeFile(journal, journalOf(0));
  { Connection<KeyTable> s(base, "hard secret"); }
  EXPECT_FALSE(zeftest::fileExists(journal));
  EXPECT_EQ(reopen<KeyTable>(base, "hard secret"), content);
}

// Crafted leftovers beside a table that does not open: the journal of an
// update (its head and the header it keeps) and the kept copy of a rewrite
// (its header and first slot flag), each 32-bit word set in turn to 0, 1,
// 0x7FFFFFFF, 0xFFFFFFFF and the sizes of the files, then the files cut
// short. Neither the repair nor its check-only run may crash or touch memory
// outside its buffers (the suite runs under the sanitizers); the check-only
// run changes nothing and says and returns what the repair then does; a
// repair that reports success leaves a table that opens.
TEST_F(UpdateJournalTest, CraftedJournalsAndKeptCopiesNeverCrashTheRepair) {
  const std::string sound = zeftest::readFile(table);
  std::string torn = sound;
  for (size_t i = 80 + 5000 + 200; i < 80 + 10000; ++i) torn[i] = '\x5a';
  struct Leftover {
    const char* what;
    std::string name;
    std::string bytes;
    size_t words;  // leading 32-bit words crafted
  } leftovers[] = {
      {"journal", journal, journalOf(1), (16 + 80) / 4},
      {"kept copy", table + FileDBKeptCopy::kSuffix, sound, (80 + 4) / 4},
  };
  auto put32 = [](std::string& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = char(v >> (24 - 8 * i));
  };
  std::map<long, int> outcomes;
  int variants = 0;
  for (const Leftover& l : leftovers) {
    std::vector<std::pair<std::string, std::string>> crafted;  // what, bytes
    const uint32_t values[] = {0, 1, 0x7FFFFFFF, 0xFFFFFFFF, uint32_t(l.bytes.size()), uint32_t(torn.size())};
    for (size_t w = 0; w < l.words; ++w) {
      for (uint32_t v : values) {
        std::string b = l.bytes;
        put32(b, 4 * w, v);
        crafted.emplace_back("word " + std::to_string(w) + " = " + std::to_string(v), b);
      }
    }
    for (size_t cut : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(17), size_t(95), size_t(96),
                       l.bytes.size() / 2, l.bytes.size() - 1}) {
      crafted.emplace_back("cut to " + std::to_string(cut), l.bytes.substr(0, cut));
    }
    if (l.name == journal) {
      // A slot position that wraps around when the record length is added,
      // and one at the very end of the table.
      for (uint64_t position : {~uint64_t(0) - 1000, uint64_t(torn.size()), uint64_t(torn.size()) - 4999}) {
        std::string b = l.bytes;
        put32(b, 0, uint32_t(position >> 32));
        put32(b, 4, uint32_t(position));
        crafted.emplace_back("position " + std::to_string(position), b);
      }
    }
    for (const auto& c : crafted) {
      SCOPED_TRACE(std::string(l.what) + ", " + c.first);
      ++variants;
      zeftest::writeFile(table, torn);
      zeftest::writeFile(l.name, c.second);
      std::string said;
      FileDBRecovery check(ZEFString(table), pw(), true, [&](const std::string& line) { said += line + "\n"; });
      const long checked = check.run();
      EXPECT_TRUE(zeftest::readFile(table) == torn && zeftest::readFile(l.name) == c.second)
          << "check only changed a file";
      std::string report;
      const long result = repair(report);
      EXPECT_EQ(checked, result) << said << report;
      EXPECT_EQ(zeftest::repairLinesAsDone(said), report);
      EXPECT_TRUE(result == 0 || (result >= 570000 && result < 580000)) << result;
      if (result == 0) {
        EXPECT_EQ(reopen<KeyTable>(base, "hard secret"), content) << report;
      }
      ++outcomes[result];
      (void)std::remove(l.name.c_str());  // gone already is as good
    }
  }
  std::string summary;
  for (const auto& o : outcomes) summary += " " + std::to_string(o.first) + ":" + std::to_string(o.second);
  std::printf("%d crafted leftovers; results%s\n", variants, summary.c_str());
  EXPECT_GT(outcomes[0], 0) << "the untouched parts of a leftover still mend the table";
}

// An update whose slot write is torn and whose undo then fails too, while
// the calls after them work again: the journal is the only record of the
// old slot and must stay (it used to be removed once the failed undo had
// left the storage refusing), so that the repair puts the old record back.
// A write is torn at a page boundary: slot 18 of a version-3 table starts
// 32 bytes before one, and the new record differs from the old one there
// (another label), so a torn write of it leaves a slot that is neither.
TEST_F(UpdateJournalTest, AFailedUndoKeepsTheJournal) {
  if (!zeffault::available()) GTEST_SKIP() << "built without the fault layer (ZEF_FAULT_INJECTION)";
  const std::string db = dir.file("torn");
  const std::string tornTable = db + ".keydb", tornJournal = tornTable + FileDBUpdateJournal::kSuffix;
  FileDBKeyStorage::newFile(*fileInfo(db), ZEFString(tornTable));
  Content before;
  {
    Connection<KeyTable> s(db);
    for (int i = 0; i < 19; ++i) {
      ZEFASNKeyRecord r = KeyTable::make("r" + std::to_string(i), i);
      s->insertRecord(r);
      addTo(before, r);
    }
  }
  ASSERT_EQ((80 + 18 * 5000) % 4096, 4064);
  ZEFASNKeyRecord updated = KeyTable::make("the record that replaces r18", 77);
  updated.setRecordID(ZEFDBUtility::recordIDToASN(19));
  Content after = before;
  after.erase("r18");
  addTo(after, updated);
  const std::string image = zeftest::readFile(tornTable);
  int undoFailed = 0, putBack = 0;
  for (uint64_t span = 2; span <= 4; ++span) {
    for (uint64_t k = 1;; ++k) {
      SCOPED_TRACE("calls " + std::to_string(k) + " to " + std::to_string(k + span - 1) + " fail");
      long code = 0;
      bool refusing = false;
      bool reached = false;
      {
        Connection<KeyTable> s(db);
        ZEFASNKeyRecord r = updated;
        zeffault::armSpan(k, span, zeffault::Fault::ShortMove);
        code = codeOf([&] { s->updateRecordByIndex(UniqueIndexKind{0}, r); });
        reached = zeffault::fired();
        zeffault::disarm();
        if (code != 0) {
          ZEFASNKeyRecord probe = KeyTable::make("probe", 78);
          refusing = codeOf([&] { s->insertRecord(probe); }) != 0;
          if (!refusing) s->deleteRecordByIndex(UniqueIndexKind{1}, probe.getLabel());
        }
      }
      if (!reached) break;
      if (code != 0) {
        if (refusing) ++undoFailed;
        // The journal is needed where the table does not open read-only
        // (which recovers nothing) beside it; a read-write open (below)
        // puts the old record back by itself.
        auto readOnly = fileInfo(db, ZEFDBConnectInfo::OpenV3, "hard secret", ZEFDBConnectInfo::ReadOnly);
        const bool needed = zeftest::fileExists(tornJournal) &&
                            codeOf([&] {
                              FileDBKeyStorage* t = FileDBKeyStorage::connectFile(*readOnly, ZEFString(tornTable));
                              FileDBKeyStorage::disconnect(t, false);
                            }) != 0;
        std::string report;
        Content c;
        EXPECT_EQ(codeOf([&] { c = reopen<KeyTable>(db, "hard secret", nullptr, &report); }), 0);
        EXPECT_TRUE(c == before || c == after) << "the change is neither wholly there nor wholly absent\n" << report;
        if (needed) ++putBack;
        EXPECT_FALSE(zeftest::fileExists(tornJournal)) << report;
      }
      zeftest::writeFile(tornTable, image);
      (void)std::remove(tornJournal.c_str());  // gone already is as good
    }
  }
  EXPECT_GT(undoFailed, 0) << "no case made the undo fail";
  EXPECT_GT(putBack, 0) << "no case needed the journal";
}

}  // namespace
