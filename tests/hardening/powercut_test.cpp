// Power cuts and I/O faults at every file-system call of each change of a
// database.
//
// Each command runs once over a database of a few committed records with
// the power-cut recorder under the plug-in; then every disk that a cut after
// any of its calls may leave (powercut.h) is opened: read-write with the
// password (either password for the password change), and with the repair
// routine where that does not open. Every state must open and hold the
// database wholly as it was before the command or wholly as after it.
//
// Faults (faultseam.h): for k = 1, 2, ... until the command runs through,
// the k-th call that changes the disk fails (ENOSPC and EROFS sticky, EIO
// once, a short write once and sticky). A command that reports success has
// committed and the database opens without the repair routine; one that
// fails carries the errno of the failing call, and the database opens (with
// the repair routine at most) as before or as after.
//
// ZEF_POWERCUT_FULL=1 tries every unflushed page at each cut; by default at
// most a few per file (spread over them), so the suite stays quick.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>

#include "faultseam.h"
#include "filedbbatch.h"
#include "filedbheaderv3.h"
#include "hardening.h"
#include "powercut.h"

using namespace zefhard;
using ZEFDBKeyKind::Label;
using ZEFDBKeyKind::RecordID;

namespace {

// The records of the commands, made once: a fault run and the run without
// faults must write the same bytes.
template <class T>
typename T::Record made(const std::string& label, uint64_t n, bool large = false) {
  static std::map<std::string, typename T::Record> cache;
  const std::string key = label + "/" + std::to_string(n) + (large ? "/large" : "");
  auto it = cache.find(key);
  if (it == cache.end()) it = cache.emplace(key, T::make(label, n, large)).first;
  return it->second;
}

const char* kOld = "hard secret";
const char* kNew = "new secret";

struct State {
  Content keys, keyPairs, crls;
  std::string password;  // the one that opened it
  uint32_t expiry = 0;
  bool operator==(const State& o) const {
    return keys == o.keys && keyPairs == o.keyPairs && crls == o.crls && password == o.password && expiry == o.expiry;
  }
};

std::string describe(const State& s) {
  return "keys " + zefhard::describe(s.keys) + " key pairs " + zefhard::describe(s.keyPairs) + " crls " +
         zefhard::describe(s.crls) + " password " + s.password + " expiry " + std::to_string(s.expiry);
}

template <class Record, class Container>
Content contentOf(Container* all) {
  std::unique_ptr<Container> c(all);
  Content content;
  for (size_t i = 0; i < c->size(); ++i) addTo(content, (*c)[i]);
  return content;
}

// The database's content with one password; false when it does not open
// whole (a table file that exists but is not enabled counts as not open).
bool readState(const std::string& base, const std::string& password, State& out) {
  try {
    FileDBManager m(*fileInfo(base, ZEFDBConnectInfo::OpenV3, password));
    if (!m.isKeyPairEnabled() && zeftest::fileExists(base + ".reqdb")) return false;
    if (!m.isCRLEnabled() && zeftest::fileExists(base + ".crldb")) return false;
    out.keys = contentOf<ZEFASNKeyRecord>(m.getKeyByIndex(MultiIndexKind{0}, ZEFASNInteger(0)));
    if (m.isKeyPairEnabled()) {
      out.keyPairs = contentOf<ZEFASNKeyPairRecord>(m.getKeyPairByIndex(MultiIndexKind{0}, ZEFASNInteger(0)));
    }
    if (m.isCRLEnabled()) out.crls = contentOf<ZEFASNCRLRecord>(m.getCRLByIndex(MultiIndexKind{0}, ZEFASNInteger(0)));
    out.password = password;
    out.expiry = m.getDBPasswordExpirationTime();
    return true;
  } catch (const ZEFException& e) {
    return false;
  }
}

struct Outcome {
  bool opened = false;
  bool repaired = false;
  bool bothPasswords = false;
  State state;
};

Outcome openState(const std::string& base, const std::vector<std::string>& passwords) {
  Outcome o;
  for (int attempt = 0; attempt < 2 && !o.opened; ++attempt) {
    if (attempt == 1) {
      o.repaired = true;
      for (const char* suffix : {".keydb", ".reqdb", ".crldb"}) {
        const std::string table = base + suffix;
        if (!zeftest::fileExists(table)) continue;
        FileDBRecovery r(ZEFString(table), pw(passwords[0]), false, nullptr);
        if (passwords.size() > 1) r.setSecondPassword(pw(passwords[1]));
        r.run();
      }
    }
    int opens = 0;
    for (const std::string& p : passwords) {
      State s;
      if (readState(base, p, s)) {
        ++opens;
        if (!o.opened) o.state = s;
        o.opened = true;
      }
    }
    o.bothPasswords = opens > 1;
  }
  return o;
}

bool fullMode() {
  const char* v = std::getenv("ZEF_POWERCUT_FULL");
  return v != nullptr && *v != '\0' && *v != '0';
}

struct Tally {
  size_t calls = 0, states = 0, repaired = 0;
};

struct Command;

class PowerCutTest : public ::testing::Test {
 protected:
  void each(const std::vector<Command>& commands, bool faults);

  void SetUp() override {
    char* real = ::realpath(dir.path().c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    root = real;
    std::free(real);
    ASSERT_EQ(::mkdir((root + "/run").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((root + "/cut").c_str(), 0700), 0);
    const std::string base = root + "/run/db";
    {
      FileDBManager m(*fileInfo(base, ZEFDBConnectInfo::CreateV3, kOld));
      for (int i = 0; i < 2; ++i) {
        ZEFASNKeyRecord k = KeyTable::make("key" + std::to_string(i), i);
        m.insertKey(k);
      }
      ZEFASNKeyPairRecord kp = KeyPairTable::make("request0", 0);
      m.insertKeyPair(kp);
      ZEFASNCRLRecord c = CRLTable::make("crl0", 0);
      m.insertCRL(c);
    }
    for (const char* suffix : {".keydb", ".reqdb", ".crldb"}) {
      initial["db" + std::string(suffix)] = zeftest::readFile(base + suffix);
    }
  }

  // Runs the command over the initial database under the recorder, then
  // opens every state a cut may leave.
  Tally run(const std::function<void(FileDBManager&)>& command, bool passwordChange = false,
            bool changesContent = true) {
    const std::string runBase = root + "/run/db", cutBase = root + "/cut/db";
    zefcut::materialize(initial, root + "/run");
    State before;
    EXPECT_TRUE(readState(runBase, kOld, before));
    zefcut::materialize(initial, root + "/run");
    Tally tally;
    std::unique_ptr<zefcut::PowerCutRecorder> recorder(new zefcut::PowerCutRecorder(root + "/run"));
    {
      FileDBManager m(*fileInfo(runBase, ZEFDBConnectInfo::OpenV3, kOld));
      command(m);
    }
    State after;
    EXPECT_TRUE(readState(runBase, passwordChange ? kNew : kOld, after));
    if (changesContent) {
      EXPECT_FALSE(after == before) << "the command changed nothing";
    }
    const std::vector<std::string> passwords =
        passwordChange ? std::vector<std::string>{kOld, kNew} : std::vector<std::string>{kOld};
    tally.calls = recorder->calls();
    const size_t pages = fullMode() ? SIZE_MAX : 3;
    std::set<zefcut::Disk> seen;
    for (size_t k = 0; k <= recorder->calls(); ++k) {
      for (const zefcut::Disk& disk : recorder->statesAfter(k, pages)) {
        if (!seen.insert(disk).second) continue;
        ++tally.states;
        zefcut::materialize(disk, root + "/cut");
        const Outcome o = openState(cutBase, passwords);
        if (o.repaired) ++tally.repaired;
        EXPECT_TRUE(o.opened) << "cut after call " << k << ": opens with no password";
        EXPECT_FALSE(o.bothPasswords) << "cut after call " << k << ": opens with both passwords";
        if (o.opened) {
          EXPECT_TRUE(o.state == before || o.state == after)
              << "cut after call " << k << ": " << describe(o.state) << "\n before: " << describe(before)
              << "\n after: " << describe(after);
        }
      }
    }
    recorder.reset();
    return tally;
  }

  struct FaultTally {
    size_t runs = 0, failed = 0, repaired = 0;
  };

  // Runs the command with the k-th changing call failing, for every k and
  // fault, and opens what each run left.
  FaultTally runFaults(const std::function<void(FileDBManager&)>& command, bool passwordChange) {
    const std::string runBase = root + "/run/db";
    const std::vector<std::string> passwords =
        passwordChange ? std::vector<std::string>{kOld, kNew} : std::vector<std::string>{kOld};
    State before, after;
    zefcut::materialize(initial, root + "/run");
    EXPECT_TRUE(readState(runBase, kOld, before));
    {
      FileDBManager m(*fileInfo(runBase, ZEFDBConnectInfo::OpenV3, kOld));
      command(m);
    }
    EXPECT_TRUE(readState(runBase, passwordChange ? kNew : kOld, after));
    const std::vector<zefseam::Fault> faults = {{ENOSPC, true, "ENOSPC"},
                                                {EIO, false, "EIO once"},
                                                {EROFS, true, "EROFS"},
                                                {0, false, "short write once"},
                                                {0, true, "short write, disk full"}};
    FaultTally tally;
    for (const zefseam::Fault& fault : faults) {
      for (uint64_t k = 1;; ++k) {
        zefcut::materialize(initial, root + "/run");
        bool failed = false, fired = false;
        std::string call, error;
        {
          zefseam::FaultingFileSystem fs(k, fault);
          try {
            FileDBManager m(*fileInfo(runBase, ZEFDBConnectInfo::OpenV3, kOld));
            command(m);
          } catch (const ZEFException& e) {
            failed = true;
            error = e.what();
            // The errno of the failing call, never a byte count.
            const int expected = fault.error != 0 ? fault.error : ENOSPC;
            if (e.hasSystemError() && e.getError() == zef_err::kFileWrite && (fault.error != 0 || fault.sticky)) {
              EXPECT_EQ(e.getSystemError(), expected) << fault.name << " at call " << k << ": " << error;
            }
          }
          fired = fs.fired();
          call = fs.firedCall();
        }
        if (!fired) break;
        ++tally.runs;
        if (failed) ++tally.failed;
        const Outcome o = openState(runBase, passwords);
        if (o.repaired) ++tally.repaired;
        const std::string where = std::string(fault.name) + " at call " + std::to_string(k) + " (" + call + ")";
        EXPECT_TRUE(o.opened) << where << ": opens with no password";
        EXPECT_FALSE(o.bothPasswords) << where;
        if (!failed) {
          EXPECT_FALSE(o.repaired) << where << ": reported success but needed the repair";
          EXPECT_TRUE(o.state == after) << where << ": reported success, holds " << describe(o.state);
        } else if (o.opened) {
          EXPECT_TRUE(o.state == before || o.state == after)
              << where << " (" << error << "): " << describe(o.state) << "\n before: " << describe(before)
              << "\n after: " << describe(after);
        }
      }
    }
    return tally;
  }

  void reportFaults(const char* what, const FaultTally& t) {
    std::printf("[ faults    ] %-34s %4zu faults, %4zu reported, %4zu needed the repair\n", what, t.runs, t.failed,
                t.repaired);
  }

  void report(const char* what, const Tally& t) {
    std::printf("[ power cut ] %-34s %4zu calls, %5zu states, %4zu needed the repair\n", what, t.calls, t.states,
                t.repaired);
  }

  zeftest::TempDir dir;
  std::string root;
  zefcut::Disk initial;
};

// A batch through the manager, committed.
void inBatch(FileDBManager& m, const std::function<void()>& changes) {
  m.beginBatch();
  changes();
  m.endBatch(true);
}

struct Command {
  const char* what;
  std::function<void(FileDBManager&)> run;
  bool passwordChange;
};

ZEFASNLabelString label(const char* text) { return ZEFASNLabelString(ZEFString(text)); }

const std::vector<Command>& singleChanges() {
  // Each change on the line of its name.
  // clang-format off
  static const std::vector<Command> commands = {
      {"add", [](FileDBManager& m) { ZEFASNKeyRecord r = made<KeyTable>("added", 10); m.insertKey(r); }, false},
      {"add-crl", [](FileDBManager& m) { ZEFASNCRLRecord r = made<CRLTable>("crl added", 10); m.insertCRL(r); },
       false},
      {"request",
       [](FileDBManager& m) { ZEFASNKeyPairRecord r = made<KeyPairTable>("request1", 1); m.insertKeyPair(r); },
       false},
      {"delete + compaction", [](FileDBManager& m) { m.deleteKeyByIndex(Label, label("key0")); }, false},
      {"rename",
       [](FileDBManager& m) {
         std::unique_ptr<ZEFASNKeyRecord> r(m.getKeyByIndex(Label, label("key1")));
         r->setLabel(label("key1 renamed"));
         m.updateKeyByIndex(RecordID, *r);
       },
       false},
      {"growth of the record length",
       [](FileDBManager& m) { ZEFASNKeyRecord r = made<KeyTable>("large", 11, true); m.insertKey(r); }, false},
      {"expiry", [](FileDBManager& m) { m.setDBPasswordExpirationTime(4000000000u); }, false},
  };
  // clang-format on
  return commands;
}

const std::vector<Command>& batches() {
  static const std::vector<Command> commands = {
      {"receive (request -> key)",
       [](FileDBManager& m) {
         inBatch(m, [&] {
           ZEFASNKeyRecord r = made<KeyTable>("received", 20);
           m.insertKey(r);
           m.deleteKeyPairByIndex(Label, label("request0"));
         });
       },
       false},
      {"bundle of 20 certificates",
       [](FileDBManager& m) {
         inBatch(m, [&] {
           for (int i = 0; i < 20; ++i) {
             ZEFASNKeyRecord r = made<KeyTable>("bundle" + std::to_string(i), 30 + i);
             m.insertKey(r);
           }
         });
       },
       false},
      {"merge (keys, requests, CRLs)",
       [](FileDBManager& m) {
         inBatch(m, [&] {
           ZEFASNKeyRecord r = made<KeyTable>("merged", 60);
           m.insertKey(r);
           ZEFASNCRLRecord c = made<CRLTable>("merged crl", 61);
           m.insertCRL(c);
           ZEFASNKeyPairRecord kp = made<KeyPairTable>("merged request", 62);
           m.insertKeyPair(kp);
         });
       },
       false},
  };
  return commands;
}

// The password of the three tables with the re-encryption of the key
// records (an update of each) in one batch; the password alone in the batch
// of its own.
const std::vector<Command>& passwordChanges() {
  static const std::vector<Command> commands = {
      {"password with re-encryption",
       [](FileDBManager& m) {
         inBatch(m, [&] {
           m.setDBPassword(pw(kOld), pw(kNew), 0);
           for (int i = 0; i < 2; ++i) {
             ZEFASNKeyRecord r = made<KeyTable>("key" + std::to_string(i), 70 + i);
             m.updateKeyByIndex(Label, r);
           }
         });
       },
       true},
      {"password alone", [](FileDBManager& m) { m.setDBPassword(pw(kOld), pw(kNew), 0); }, true},
  };
  return commands;
}

// Every command of the list under power cuts, or under faults.
void PowerCutTest::each(const std::vector<Command>& commands, bool faults) {
  for (const Command& c : commands) {
    SCOPED_TRACE(c.what);
    if (faults) {
      reportFaults(c.what, runFaults(c.run, c.passwordChange));
    } else {
      report(c.what, run(c.run, c.passwordChange));
    }
  }
}

// The upgrade at a read-write open of a key table of the old minor version
// (bytes after a slot's fields set to zero, the version raised) and the
// compaction of its deleted slot at the disconnect: the records stay as they
// are whatever the cut.
TEST_F(PowerCutTest, UpgradeOfAnOldTable) {
  const std::string base = root + "/run/db";
  zefcut::materialize({}, root + "/run");
  {
    KeyTable::Storage::newFile(*fileInfo(base), ZEFString(base + KeyTable::kSuffix));
    Connection<KeyTable> s(base);
    for (int i = 0; i < 3; ++i) {
      ZEFASNKeyRecord r = made<KeyTable>(std::string("old") + char('a' + i), 80 + i);
      s->insertRecord(r);
    }
    EXPECT_TRUE(s->deleteRecordByIndex(Label, label("oldb")));
    std::string image = zeftest::readFile(base + KeyTable::kSuffix);
    image[FileDBHeader::kMinorVersionOffset] = 1;
    for (size_t i = 80 + 5000 - 100; i < 80 + 5000; ++i) image[i] = '\x33';  // after slot 0's fields
    initial = {{"db.keydb", image}};
  }
  zefcut::materialize(initial, root + "/run");
  {
    FileDBBinaryFile f(ZEFString(base + KeyTable::kSuffix), ZEFDBConnectInfo::ReadWrite);
    FileDBHeaderV3 h(ZEFAlgorithmFactory::getDefault(), f);
    h.setPasswordHeaderHash(pw());
    h.setPasswordDatabaseHash(f, pw());
    h.persist(f);
  }
  initial = {{"db.keydb", zeftest::readFile(base + KeyTable::kSuffix)}};
  report("upgrade + compaction at the open", run([](FileDBManager&) {}, false, false));
}

TEST_F(PowerCutTest, SingleChanges) { each(singleChanges(), false); }
TEST_F(PowerCutTest, Batches) { each(batches(), false); }
TEST_F(PowerCutTest, PasswordChanges) { each(passwordChanges(), false); }
TEST_F(PowerCutTest, FaultsInSingleChanges) { each(singleChanges(), true); }
TEST_F(PowerCutTest, FaultsInBatches) { each(batches(), true); }
TEST_F(PowerCutTest, FaultsInPasswordChanges) { each(passwordChanges(), true); }

}  // namespace
