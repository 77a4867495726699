// I/O faults under every step of a change. For each operation (insert,
// insert that grows the record length, update, update that grows it,
// delete, the compaction at the last disconnect, password change) the k-th
// file call of the operation fails, for k = 1, 2, ... until the operation
// runs through without reaching the fault; each fault once as EIO, once as a
// short transfer, and, for a disk that stays broken until the operation has
// returned (every later call fails too, so nothing can be undone), once as
// ENOSPC and once as a short transfer (a torn write).
//
// Each time: the operation completes or fails with a file error code; the
// storage still open either works on (a further insert succeeds and is kept)
// or refuses every operation; after reopening, with the repair routine where
// the table does not open, every record committed before is there, the
// interrupted change is wholly there or wholly absent (an update torn on a
// broken disk included), and the table opens with exactly one password.
#include <gtest/gtest.h>

#include <set>

#include "faultfs.h"
#include "filedbbinaryfile.h"
#include "filedbheaderv3.h"
#include "filedbkeptcopy.h"
#include "hardening.h"

using namespace zefhard;

namespace {

enum class Op { Insert, InsertGrow, Update, UpdateGrow, Delete, Purge, Password };

const char* opName(Op op) {
  switch (op) {
    // One line per operation.
    // clang-format off
    case Op::Insert: return "insert";
    case Op::InsertGrow: return "insert growing the record length";
    case Op::Update: return "update";
    case Op::UpdateGrow: return "update growing the record length";
    case Op::Delete: return "delete";
    case Op::Purge: return "compaction at the last disconnect";
    case Op::Password: return "password change";
      // clang-format on
  }
  return "?";
}

const std::set<long> kFileErrors = {zef_err::kFileCreate, zef_err::kFileDelete, zef_err::kFileClose, zef_err::kFileRead,
                                    zef_err::kFileWrite};

const char* kOld = "hard secret";
const char* kNew = "new secret";

struct Tally {
  int runs = 0;      // runs in which the fault was hit
  int failed = 0;    // of them, the operation reported the failure
  int repaired = 0;  // the table needed the repair routine
  int refusing = 0;  // the storage refused further operations afterwards
  int damaged = 0;   // an interrupted update left its slot reported as damaged
};

template <class T>
class FaultTest : public ::testing::Test {
 protected:
  using Record = typename T::Record;

  void SetUp() override {
    if (!zeffault::available()) GTEST_SKIP() << "built without the fault layer (ZEF_FAULT_INJECTION)";
    // The records, made once: three committed ones, the changed ones, and
    // the insert that follows a failed operation.
    for (int i = 0; i < 3; ++i) base.push_back(T::make(std::string(1, char('a' + i)), i));
    added = T::make("added", 10);
    addedLarge = T::make("added large", 11, true);
    updated = T::make("b", 12);
    updatedLarge = T::make("b", 13, true);
    follow = T::make("follow", 14);

    // The table before every run.
    T::Storage::newFile(*fileInfo(dir.file("template")), ZEFString(dir.file("template") + T::kSuffix));
    {
      Connection<T> s(dir.file("template"));
      for (Record& r : base) s->insertRecord(r);
    }
    image = zeftest::readFile(dir.file("template") + T::kSuffix);
  }

  // The content before and after a complete operation.
  Content before(Op op) const {
    Content c;
    for (const Record& r : base) addTo(c, r);
    if (op == Op::Purge) c.erase("b");
    return c;
  }
  Content after(Op op) const {
    Content c = before(op);
    switch (op) {
      // One line per operation.
      // clang-format off
      case Op::Insert: addTo(c, added); break;
      case Op::InsertGrow: addTo(c, addedLarge); break;
      case Op::Update: addTo(c, updated); break;
      case Op::UpdateGrow: addTo(c, updatedLarge); break;
      case Op::Delete: c.erase("b"); break;
      case Op::Purge:
      case Op::Password: break;
        // clang-format on
    }
    return c;
  }

  void perform(typename T::Storage& s, Op op) {
    const ZEFASNLabelString b{ZEFString("b")};
    switch (op) {
      // One line per operation.
      // clang-format off
      case Op::Insert: { Record r = added; s.insertRecord(r); break; }
      case Op::InsertGrow: { Record r = addedLarge; s.insertRecord(r); break; }
      case Op::Update: { Record r = updated; s.updateRecordByIndex(UniqueIndexKind{1}, r); break; }
      case Op::UpdateGrow: { Record r = updatedLarge; s.updateRecordByIndex(UniqueIndexKind{1}, r); break; }
      case Op::Delete: ASSERT_TRUE(s.deleteRecordByIndex(UniqueIndexKind{1}, b)); break;
      case Op::Purge: break;
      case Op::Password: s.setPassword(pw(kOld), pw(kNew), 0); break;
        // clang-format on
    }
  }

  // One operation with the k-th call failing; false once the operation ran
  // without reaching the fault.
  bool faultAt(Op op, uint64_t k, zeffault::Fault fault, bool sticky, Tally& tally) {
    SCOPED_TRACE(testing::Message() << opName(op) << ", call " << k << " fails with " << zeffault::faultName(fault)
                                    << (sticky ? " and every call after it" : ""));
    zeftest::TempDir run;
    const std::string db = run.file("db");
    const std::string table = db + T::kSuffix;
    zeftest::writeFile(table, image);

    long code = 0;
    bool hit = false;
    std::string call;
    bool followKept = false;
    {
      Connection<T> s(db);
      if (op == Op::Purge) {
        EXPECT_TRUE(s->deleteRecordByIndex(UniqueIndexKind{1}, ZEFASNLabelString(ZEFString("b"))));
      }
      {
        zeffault::Armed armed(k, fault, sticky);
        try {
          if (op == Op::Purge) {
            s.close();
          } else {
            perform(*s, op);
          }
        } catch (const ZEFDBException& e) {
          code = e.getError();
        } catch (const std::exception& e) {
          ADD_FAILURE() << "not a database error: " << e.what();
          return false;
        }
        hit = zeffault::fired();
        call = zeffault::firedCall();
      }
      if (!hit) {
        EXPECT_EQ(code, 0) << "failed with no fault";
        EXPECT_EQ(reopen<T>(db, op == Op::Password ? kNew : kOld), after(op));
        return false;
      }
      SCOPED_TRACE(testing::Message() << "the failed call: " << call);
      ++tally.runs;
      if (code != 0) {
        ++tally.failed;
        EXPECT_TRUE(kFileErrors.count(code) != 0) << "code " << code;
      }

      // The storage still open: it works on, or refuses everything.
      if (op != Op::Purge) {
        Record r = follow;
        const long next = codeOf([&] { s->insertRecord(r); });
        if (next == 0) {
          followKept = true;
          Content seen;
          try {
            seen = contentOf<T>(*s);
          } catch (const ZEFException& e) {
            ADD_FAILURE() << "the open storage cannot read its records: " << e.what();
            return false;
          }
          seen.erase("follow");
          EXPECT_TRUE(seen == before(op) || (seen == after(op) && (code == 0 || sticky)))
              << "the open storage holds " << describe(seen);
          if (code != 0 && !sticky) {
            EXPECT_EQ(seen, before(op)) << "a failed change is undone";
          }
        } else {
          EXPECT_EQ(next, zef_err::kFileWrite) << "the storage neither works on nor refuses";
          ++tally.refusing;
        }
      }
    }

    // Reopened: committed records kept, the interrupted change all or nothing.
    Content expectedBefore = before(op), expectedAfter = after(op);
    if (followKept) {
      addTo(expectedBefore, follow);
      addTo(expectedAfter, follow);
    }
    if (op == Op::Password) {
      const long withOld = codeOf([&] { Connection<T> s(db, kOld); });
      const long withNew = codeOf([&] { Connection<T> s(db, kNew); });
      bool repaired = false;
      std::string password = withNew == 0 ? kNew : kOld;
      if (withOld != 0 && withNew != 0) {
        // Unopenable: the repair routine proves the password by the header hash.
        password = codeOf([&] { reopen<T>(db, kOld, &repaired); }) == 0 ? kOld : kNew;
      }
      tally.repaired += repaired;
      const Content c = reopen<T>(db, password);
      EXPECT_EQ(c, expectedBefore);
      const char* other = password == kOld ? kNew : kOld;
      EXPECT_EQ(codeOf([&] { Connection<T> s(db, other); }), zef_err::kWrongPassword) << "two passwords open it";
      if (code != 0 && !sticky && !repaired) {
        EXPECT_EQ(password, kOld) << "a failed change is undone";
      }
      return true;
    }
    bool repaired = false;
    std::string report;
    Content c;
    try {
      c = reopen<T>(db, kOld, &repaired, &report);
    } catch (const std::exception& e) {
      // Even a torn update is put back from its journal.
      ADD_FAILURE() << e.what();
      ++tally.damaged;
      return false;
    }
    tally.repaired += repaired;
    EXPECT_TRUE(c == expectedBefore || c == expectedAfter) << "reopened, the table holds " << describe(c);
    if (code != 0 && !sticky && !repaired && op != Op::Purge) {
      EXPECT_EQ(c, expectedBefore) << "a failed change is undone";
    }
    EXPECT_FALSE(zeftest::fileExists(table + FileDBKeptCopy::kSuffix)) << "a copy of a rewrite is left";
    EXPECT_FALSE(zeftest::fileExists(table + FileDBUpdateJournal::kSuffix)) << "an update's journal is left";
    return true;
  }

  void everyCall(Op op) {
    for (const auto& mode :
         {std::make_pair(zeffault::Fault::IOError, false), std::make_pair(zeffault::Fault::ShortMove, false),
          std::make_pair(zeffault::Fault::NoSpace, true), std::make_pair(zeffault::Fault::ShortMove, true)}) {
      Tally tally;
      uint64_t k = 1;
      while (faultAt(op, k, mode.first, mode.second, tally) && k < 5000) {
        if (HasFatalFailure() || testing::Test::HasFailure()) return;
        ++k;
      }
      EXPECT_GT(tally.runs, 0);
      RecordProperty(std::string(T::kName) + " " + opName(op) + " " + zeffault::faultName(mode.first) +
                         (mode.second ? " sticky" : ""),
                     std::to_string(tally.runs) + " faults, " + std::to_string(tally.failed) + " reported, " +
                         std::to_string(tally.repaired) + " repaired, " + std::to_string(tally.refusing) +
                         " refusing, " + std::to_string(tally.damaged) + " damaged");
      std::printf("%s table, %s, %s%s: %d faults injected, %d reported, %d repaired, %d refusing, %d damaged\n",
                  T::kName, opName(op), zeffault::faultName(mode.first), mode.second ? " (sticky)" : "", tally.runs,
                  tally.failed, tally.repaired, tally.refusing, tally.damaged);
    }
  }

  zeftest::TempDir dir;
  std::vector<Record> base;
  Record added, addedLarge, updated, updatedLarge, follow;
  std::string image;
};

using Tables = ::testing::Types<KeyTable, KeyPairTable, CRLTable>;
TYPED_TEST_SUITE(FaultTest, Tables);

TYPED_TEST(FaultTest, Insert) { this->everyCall(Op::Insert); }
TYPED_TEST(FaultTest, Update) { this->everyCall(Op::Update); }
TYPED_TEST(FaultTest, Delete) { this->everyCall(Op::Delete); }
TYPED_TEST(FaultTest, CompactionAtLastDisconnect) { this->everyCall(Op::Purge); }
TYPED_TEST(FaultTest, PasswordChange) { this->everyCall(Op::Password); }
TYPED_TEST(FaultTest, GrowthOfTheRecordLength) {
  if (!TypeParam::kCanGrow) GTEST_SKIP() << "only key records are made large enough";
  this->everyCall(Op::InsertGrow);
  this->everyCall(Op::UpdateGrow);
}

}  // namespace

namespace {

// Which of the two passwords opens the table (after the repair routine if it
// does not open); "" when neither or both do.
template <class T>
std::string passwordOf(const std::string& base) {
  for (const char* p : {kOld, kNew}) {
    if (codeOf([&] { Connection<T> s(base, p); }) != 0) {
      FileDBRecovery r(ZEFString(base + T::kSuffix), pw(p), false, nullptr);
      r.run();
    }
  }
  const bool withOld = codeOf([&] { Connection<T> s(base, kOld); }) == 0;
  const bool withNew = codeOf([&] { Connection<T> s(base, kNew); }) == 0;
  return withOld == withNew ? "" : withOld ? kOld : kNew;
}

// The database's password is changed table by table; when a table fails,
// the tables already changed are set back (as the tool does: the change
// undone in the same order until the first table that still has the old
// password refuses it). Whatever call fails, the three tables end with one
// password between them.
TEST(DatabasePasswordFaultTest, OnePasswordForTheWholeDatabase) {
  if (!zeffault::available()) GTEST_SKIP() << "built without the fault layer (ZEF_FAULT_INJECTION)";
  zeftest::TempDir dir;
  const std::string tmpl = dir.file("template");
  {
    FileDBManager m(*fileInfo(tmpl, ZEFDBConnectInfo::CreateV3, kOld));
    ZEFASNKeyRecord k = KeyTable::make("k", 1);
    ZEFASNKeyPairRecord p = KeyPairTable::make("p", 2);
    ZEFASNCRLRecord c = CRLTable::make("c", 3);
    m.insertKey(k);
    m.insertKeyPair(p);
    m.insertCRL(c);
  }
  // One call fails; the disk works again for the set-back. (On a disk that
  // stays broken, a table whose new header is written but cannot be flushed
  // refuses further operations, and the set-back cannot reach it.)
  int faults = 0, setBack = 0;
  for (bool sticky : {false}) {
    for (uint64_t k = 1; k < 1000; ++k) {
      SCOPED_TRACE(testing::Message() << "call " << k << " fails" << (sticky ? " and every call after it" : ""));
      zeftest::TempDir run;
      const std::string base = run.file("db");
      for (const char* suffix : {".keydb", ".reqdb", ".crldb"}) {
        zeftest::writeFile(base + suffix, zeftest::readFile(tmpl + suffix));
      }
      bool hit = false;
      {
        FileDBManager m(*fileInfo(base, ZEFDBConnectInfo::OpenV3, kOld));
        long code = 0;
        {
          zeffault::Armed armed(k, zeffault::Fault::IOError, sticky);
          code = codeOf([&] { m.setDBPassword(pw(kOld), pw(kNew), 0); });
          hit = zeffault::fired();
        }
        if (code != 0) {
          EXPECT_TRUE(kFileErrors.count(code) != 0) << code;
          const long back = codeOf([&] { m.setDBPassword(pw(kNew), pw(kOld), 0); });
          EXPECT_TRUE(back == 0 || back == zef_err::kWrongPassword || kFileErrors.count(back) != 0) << back;
          ++setBack;
        }
      }
      const std::string key = passwordOf<KeyTable>(base);
      EXPECT_NE(key, "") << "the key table opens with neither or both";
      EXPECT_EQ(passwordOf<KeyPairTable>(base), key);
      EXPECT_EQ(passwordOf<CRLTable>(base), key);
      if (!hit) break;
      ++faults;
      if (testing::Test::HasFailure()) return;
    }
  }
  std::printf("database password change: %d faults injected, %d set back, one password each time\n", faults, setBack);
}

}  // namespace

namespace {

// A key table of minor version 1 (an older writer's) with a deleted slot and
// bytes after the fields of a slot: a read-write open rewrites those bytes
// to zero, sets minor version 2 and compacts the table at the disconnect.
// Whatever file call fails during that open, the open fails with a file
// code or succeeds, and the table keeps its records.
TEST(UpgradeFaultTest, OpeningAnOldTableKeepsItsRecords) {
  if (!zeffault::available()) GTEST_SKIP() << "built without the fault layer (ZEF_FAULT_INJECTION)";
  zeftest::TempDir dir;
  const std::string tmpl = dir.file("template");
  Content expected;
  {
    KeyTable::Storage::newFile(*fileInfo(tmpl), ZEFString(tmpl + KeyTable::kSuffix));
    Connection<KeyTable> s(tmpl);
    for (int i = 0; i < 3; ++i) {
      ZEFASNKeyRecord r = KeyTable::make(std::string(1, char('a' + i)), i);
      s->insertRecord(r);
      if (i != 1) addTo(expected, r);
    }
    EXPECT_TRUE(s->deleteRecordByIndex(UniqueIndexKind{1}, ZEFASNLabelString(ZEFString("b"))));
    // Disconnected below through the image: read it before the compaction.
    std::string image = zeftest::readFile(tmpl + KeyTable::kSuffix);
    image[FileDBHeader::kMinorVersionOffset] = 1;
    for (size_t i = 80 + 5000 - 100; i < 80 + 5000; ++i) image[i] = '\x33';  // after slot 0's fields
    zeftest::writeFile(dir.file("old.keydb"), image);
  }
  {
    const std::string old = dir.file("old.keydb");
    FileDBBinaryFile f(ZEFString(old), ZEFDBConnectInfo::ReadWrite);
    FileDBHeaderV3 h(ZEFAlgorithmFactory::getDefault(), f);
    h.setPasswordHeaderHash(pw());
    h.setPasswordDatabaseHash(f, pw());
    h.persist(f);
  }
  const std::string image = zeftest::readFile(dir.file("old.keydb"));

  int faults = 0, failed = 0, repaired = 0;
  for (bool sticky : {false, true}) {
    for (uint64_t k = 1; k < 2000; ++k) {
      SCOPED_TRACE(testing::Message() << "call " << k << " fails" << (sticky ? " and every call after it" : ""));
      zeftest::TempDir run;
      const std::string base = run.file("db");
      zeftest::writeFile(base + KeyTable::kSuffix, image);
      long code = 0;
      bool hit = false;
      {
        zeffault::Armed armed(k, zeffault::Fault::IOError, sticky);
        code = codeOf([&] { Connection<KeyTable> s(base); });
        hit = zeffault::fired();
      }
      EXPECT_TRUE(FileDBStorage::fileMap.empty());
      bool fixed = false;
      Content c;
      try {
        c = reopen<KeyTable>(base, "hard secret", &fixed);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        return;
      }
      EXPECT_EQ(c, expected);
      if (!hit) {
        EXPECT_EQ(code, 0);
        const std::string upgraded = zeftest::readFile(base + KeyTable::kSuffix);
        EXPECT_EQ(upgraded[FileDBHeader::kMinorVersionOffset], 2);
        EXPECT_EQ(upgraded.size(), 80u + 2 * 5000) << "compacted at the disconnect";
        break;
      }
      ++faults;
      failed += code != 0;
      repaired += fixed;
      if (code != 0) {
        // 574006 when the open of the file itself fails.
        EXPECT_TRUE(kFileErrors.count(code) != 0 || code == zef_err::kFileOpen) << code;
      }
      if (testing::Test::HasFailure()) return;
    }
  }
  std::printf("opening an old table: %d faults injected, %d opens failed, %d tables repaired, records kept\n", faults,
              failed, repaired);
}

}  // namespace

namespace {

// A table large enough for its hash and its decoding to run on threads of
// their own at connect: every fault of the connect's calls (the reading of
// the slots among them, each as EIO and as a short read) ends in a refusal
// with the file's code or a connect that works, never in a hang or a crash;
// the table opens afterwards with all its records.
TEST(ConnectFaultTest, LargeTableWithThreadsAtConnect) {
  if (!zeffault::available()) GTEST_SKIP() << "built without the fault layer (ZEF_FAULT_INJECTION)";
  zeftest::TempDir dir;
  const std::string base = dir.file("big");
  {
    FileDBManager m(*fileInfo(base, ZEFDBConnectInfo::CreateV4));
    m.beginBatch();
    for (uint64_t i = 0; i < 600; ++i) {
      ZEFASNKeyRecord r = KeyTable::make("r" + std::to_string(i), i);
      m.insertKey(r);
    }
    m.endBatch(true);
  }
  uint64_t clean = 0;
  {
    zeffault::Armed armed(~uint64_t(0), zeffault::Fault::IOError);
    Connection<KeyTable> s(base);
    clean = zeffault::calls();
  }
  ASSERT_GT(clean, 0u);
  std::set<long> codes;
  for (zeffault::Fault fault : {zeffault::Fault::IOError, zeffault::Fault::ShortMove}) {
    for (uint64_t k = 1; k <= clean; ++k) {
      SCOPED_TRACE(std::string(zeffault::faultName(fault)) + " at call " + std::to_string(k));
      long code = 0;
      {
        zeffault::Armed armed(k, fault);
        code = codeOf([&] { Connection<KeyTable> s(base); });
      }
      codes.insert(code);
    }
  }
  EXPECT_TRUE(codes.count(zef_err::kFileRead)) << "no fault reached the reading of the slots";
  Connection<KeyTable> s(base);
  EXPECT_EQ(s->getRecordsInUse(), 600u);
}

}  // namespace
