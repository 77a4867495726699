// A child process runs a mixed workload on all three tables of a database
// through the manager (inserts, updates and deletes of keys, key pairs and
// CRLs, a key large enough to grow the record length, and the compaction at
// its disconnect) and is killed with SIGKILL at a random moment. Then each
// table must open, by itself or after the repair routine, holding what the
// committed operations made, with the interrupted one wholly there or wholly
// absent; all three tables must be enabled again.
//
// ZEF_CRASH_RUNS sets the number of runs (default 1000; more by hand).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <random>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "filedbkeptcopy.h"
#include "hardening.h"

using namespace zefhard;

namespace {

enum class Table { Key, KeyPair, CRL };

struct Op {
  enum Kind { Insert, Update, Delete } kind;
  Table table;
  int item;     // which pooled record (a label)
  int variant;  // which of its two records
};

// Two records under each label, so that an update really changes a record.
struct Pool {
  std::vector<ZEFASNKeyRecord> keys[2];
  std::vector<ZEFASNKeyPairRecord> keyPairs[2];
  std::vector<ZEFASNCRLRecord> crls[2];
  static constexpr int kKeys = 6, kKeyPairs = 4, kCRLs = 4;
  static constexpr int kLargeKey = kKeys - 1;  // its second record grows the record length

  Pool() {
    for (int v = 0; v < 2; ++v) {
      for (int i = 0; i < kKeys; ++i) {
        keys[v].push_back(KeyTable::make("key " + std::to_string(i), 10 * i + v, i == kLargeKey && v == 1));
      }
      for (int i = 0; i < kKeyPairs; ++i) keyPairs[v].push_back(KeyPairTable::make("pair " + std::to_string(i), 0));
      for (int i = 0; i < kCRLs; ++i) crls[v].push_back(CRLTable::make("crl " + std::to_string(i), 10 * i + v));
    }
  }
  int size(Table t) const { return t == Table::Key ? kKeys : t == Table::KeyPair ? kKeyPairs : kCRLs; }
  std::string label(Table t, int i) const {
    return t == Table::Key       ? "key " + std::to_string(i)
           : t == Table::KeyPair ? "pair " + std::to_string(i)
                                 : "crl " + std::to_string(i);
  }
  std::string value(Table t, int i, int v) const {
    return t == Table::Key       ? recordValue(keys[v][i])
           : t == Table::KeyPair ? recordValue(keyPairs[v][i])
                                 : recordValue(crls[v][i]);
  }
};

// The three tables' content. (The NOLINT: clang-tidy 14 takes the loop index
// of the array copy the compiler writes, __i0, for a name of this code.)
struct State {  // NOLINT(bugprone-reserved-identifier)
  Content tables[3];
  bool operator==(const State& o) const {
    return tables[0] == o.tables[0] && tables[1] == o.tables[1] && tables[2] == o.tables[2];
  }
  std::string text() const {
    return "keys " + describe(tables[0]) + ", key pairs " + describe(tables[1]) + ", CRLs " + describe(tables[2]);
  }
};

void apply(State& s, const Pool& pool, const Op& op) {
  Content& c = s.tables[static_cast<int>(op.table)];
  const std::string label = pool.label(op.table, op.item);
  if (op.kind == Op::Delete) {
    c.erase(label);
  } else {
    c[label] = pool.value(op.table, op.item, op.variant);
  }
}

// Operations valid from the state on: inserts of labels absent, updates and
// deletes of labels present.
std::vector<Op> workload(State state, const Pool& pool, std::mt19937& rng, int count) {
  std::vector<Op> ops;
  while (static_cast<int>(ops.size()) < count) {
    const Table t = static_cast<Table>(rng() % 3);
    const int item = static_cast<int>(rng() % pool.size(t));
    const Content& c = state.tables[static_cast<int>(t)];
    auto present = c.find(pool.label(t, item));
    Op op{Op::Insert, t, item, static_cast<int>(rng() % 2)};
    if (present != c.end()) {
      op.kind = rng() % 2 == 0 ? Op::Update : Op::Delete;
      // An update to the other record of the label.
      op.variant = present->second == pool.value(t, item, 0) ? 1 : 0;
    }
    apply(state, pool, op);
    ops.push_back(op);
  }
  return ops;
}

void perform(FileDBManager& m, const Pool& pool, const Op& op) {
  const ZEFASNLabelString label{ZEFString(pool.label(op.table, op.item))};
  switch (op.table) {
    case Table::Key: {
      ZEFASNKeyRecord r = pool.keys[op.variant][op.item];
      if (op.kind == Op::Insert) m.insertKey(r);
      if (op.kind == Op::Update) m.updateKeyByIndex(UniqueIndexKind{1}, r);
      if (op.kind == Op::Delete && !m.deleteKeyByIndex(UniqueIndexKind{1}, label)) _exit(4);
      break;
    }
    case Table::KeyPair: {
      ZEFASNKeyPairRecord r = pool.keyPairs[op.variant][op.item];
      if (op.kind == Op::Insert) m.insertKeyPair(r);
      if (op.kind == Op::Update) m.updateKeyPairByIndex(UniqueIndexKind{1}, r);
      if (op.kind == Op::Delete && !m.deleteKeyPairByIndex(UniqueIndexKind{1}, label)) _exit(4);
      break;
    }
    case Table::CRL: {
      ZEFASNCRLRecord r = pool.crls[op.variant][op.item];
      if (op.kind == Op::Insert) m.insertCRL(r);
      if (op.kind == Op::Update) m.updateCRLByIndex(UniqueIndexKind{1}, r);
      if (op.kind == Op::Delete && !m.deleteCRLByIndex(UniqueIndexKind{1}, label)) _exit(4);
      break;
    }
  }
}

[[noreturn]] void runChild(const std::string& base, const Pool& pool, const std::vector<Op>& ops, int fd) {
  try {
    FileDBManager m(*fileInfo(base));
    for (size_t i = 0; i < ops.size(); ++i) {
      perform(m, pool, ops[i]);
      const uint32_t done = static_cast<uint32_t>(i + 1);
      if (write(fd, &done, sizeof done) != sizeof done) _exit(3);
    }
  } catch (...) {
    _exit(2);
  }
  _exit(0);  // the manager's disconnect above compacted the tables
}

template <class T>
Content tableContent(const std::string& base, int& repaired) {
  bool fixed = false;
  Content c = reopen<T>(base, "hard secret", &fixed);
  repaired += fixed;
  return c;
}

State stateOf(const std::string& base, int& repaired) {
  State s;
  s.tables[0] = tableContent<KeyTable>(base, repaired);
  s.tables[1] = tableContent<KeyPairTable>(base, repaired);
  s.tables[2] = tableContent<CRLTable>(base, repaired);
  // Every table opens again through the manager.
  FileDBManager m(*fileInfo(base));
  EXPECT_TRUE(m.isKeyPairEnabled() && m.isCRLEnabled());
  return s;
}

int runCount() { return zeftest::countFromEnv("ZEF_CRASH_RUNS", 1000); }

TEST(ManagerCrashTest, KilledWorkloadsOverThreeTablesLoseNothingCommitted) {
  const Pool pool;  // every record made before any fork
  zeftest::TempDir dir;
  const std::string base = dir.file("db");
  { FileDBManager create(*fileInfo(base, ZEFDBConnectInfo::CreateV3)); }

  const unsigned seed = ::testing::UnitTest::GetInstance()->random_seed();
  std::mt19937 rng(seed);
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  State model;
  int repaired = 0, killed = 0, finished = 0, leftovers = 0;
  const int runs = runCount();
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE(testing::Message() << "run " << run);
    // Every so often a new database, so that the record length grows again.
    if (run % 100 == 99) {
      for (const char* suffix : {".keydb", ".reqdb", ".crldb"}) unlink((base + suffix).c_str());
      FileDBManager create(*fileInfo(base, ZEFDBConnectInfo::CreateV3));
      model = State();
    }
    const std::vector<Op> ops = workload(model, pool, rng, 8);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      runChild(base, pool, ops, fds[1]);
    }
    close(fds[1]);
    // Killed while (or just after) the child runs a chosen operation, or at
    // its disconnect.
    const uint32_t killAfter = static_cast<uint32_t>(rng() % (ops.size() + 1));
    uint32_t done = 0, n = 0;
    while (done < killAfter && read(fds[0], &n, sizeof n) == sizeof n) done = n;
    usleep(static_cast<useconds_t>(rng() % 3000));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "the workload failed by itself";
    (WIFSIGNALED(status) ? killed : finished)++;
    while (read(fds[0], &n, sizeof n) == sizeof n) done = n;
    close(fds[0]);

    // What the kill left beside the tables, before the opens below clear it.
    for (const char* suffix : {".keydb", ".reqdb", ".crldb"}) {
      for (const char* leftover : {FileDBKeptCopy::kSuffix, FileDBUpdateJournal::kSuffix}) {
        if (zeftest::fileExists(base + suffix + leftover)) ++leftovers;
      }
    }
    const State actual = stateOf(base, repaired);
    State committed = model;
    for (uint32_t i = 0; i < done; ++i) apply(committed, pool, ops[i]);
    State withNext = committed;
    if (done < ops.size()) apply(withNext, pool, ops[done]);
    ASSERT_TRUE(actual == committed || actual == withNext)
        << done << " operations committed\n holds:    " << actual.text() << "\n expected: " << committed.text()
        << "\n or:       " << withNext.text();
    model = actual;
    for (const char* suffix : {".keydb", ".reqdb", ".crldb"}) {
      for (const char* leftover : {FileDBKeptCopy::kSuffix, FileDBUpdateJournal::kSuffix}) {
        EXPECT_FALSE(zeftest::fileExists(base + suffix + leftover)) << suffix << leftover << " left";
      }
    }
  }
  // The check of what is left means something only when kills left
  // something: with enough runs, some kill falls inside a rewrite or an
  // update.
  if (runs >= 500) {
    EXPECT_GT(leftovers, 0) << "no kill left a copy or a journal to clear";
  }
  std::printf(
      "%d runs: %d killed, %d finished first, %d tables repaired, %d copies or journals cleared, "
      "0 records lost\n",
      runs, killed, finished, repaired, leftovers);
  RecordProperty("runs", runs);
  RecordProperty("tables_repaired", repaired);
}

}  // namespace
