// A child process runs a mixed workload on a key table (inserts, updates,
// deletes, growth of the record length, compaction at its disconnect) and is
// killed with SIGKILL at a random moment. Afterwards the table must open, by
// itself or after the repair routine, holding exactly what the committed
// operations made, with the interrupted one wholly there or wholly absent.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <random>

#include <sys/wait.h>
#include <unistd.h>

#include "filedbkeptcopy.h"
#include "filedbrecovery.h"
#include "storagefixture.h"

using namespace zeftest;

namespace {

struct Op {
  enum Kind { Insert, Update, Delete } kind;
  std::string label;
  uint64_t serial;
  size_t extra;  // certificate padding: a large one grows the record length
};

using Content = std::map<std::string, uint64_t>;  // label -> certificate serial

void applyOp(Content& c, const Op& op) {
  if (op.kind == Op::Delete) {
    c.erase(op.label);
  } else {
    c[op.label] = op.serial;
  }
}

// Ops valid from the given content on: deletes and updates of labels present.
std::vector<Op> workload(Content content, std::mt19937& rng, uint64_t& serial, int count) {
  std::vector<Op> ops;
  for (int i = 0; i < count; ++i) {
    const int dice = static_cast<int>(rng() % 10);
    Op op{Op::Insert, "", ++serial, 0};
    if (dice < 3 && !content.empty()) {
      auto it = content.begin();
      std::advance(it, rng() % content.size());
      op.kind = dice == 0 ? Op::Update : Op::Delete;
      op.label = it->first;
    } else {
      op.label = "rec" + std::to_string(serial);
    }
    if (op.kind != Op::Delete && rng() % 12 == 0) op.extra = 4000 + rng() % 4000;
    applyOp(content, op);
    ops.push_back(op);
  }
  return ops;
}

Content contentOf(const std::string& base, const std::string& table) {
  Content c;
  auto s = connect<FileDBKeyStorage>(*fileInfo(base), table);
  std::unique_ptr<ZEFASNKeyRecordContainer> all(s->getRecordByIndex(MultiIndexKind{0}, ZEFASNInteger(0)));
  for (size_t i = 0; i < all->size(); ++i) {
    uint64_t serial = 0;
    (*all)[i].getCertificate().getSerialNumber().toUInt64(serial);
    c[(*all)[i].getLabel().getValue().str()] = serial;
  }
  return c;
}

[[noreturn]] void runChild(const std::string& base, const std::string& table, const std::vector<Op>& ops, int fd) {
  try {
    auto s = connect<FileDBKeyStorage>(*fileInfo(base), table);
    for (size_t i = 0; i < ops.size(); ++i) {
      const Op& op = ops[i];
      if (op.kind == Op::Delete) {
        s->deleteRecordByIndex(UniqueIndexKind{1}, ZEFASNLabelString(ZEFString(op.label)));
      } else {
        ZEFASNKeyRecord r = keyRecord(op.label, op.serial, op.extra);
        if (op.kind == Op::Insert) {
          s->insertRecord(r);
        } else {
          s->updateRecordByIndex(UniqueIndexKind{1}, r);
        }
      }
      const uint32_t done = static_cast<uint32_t>(i + 1);
      if (write(fd, &done, sizeof done) != sizeof done) _exit(3);
    }
  } catch (...) {
    _exit(2);
  }
  _exit(0);  // the disconnect above compacted the table
}

TEST(CrashTest, KilledWorkloadsLoseNothingCommitted) {
  TempDir dir;
  const std::string base = dir.file("db");
  const std::string table = dir.file("db.keydb");
  FileDBKeyStorage::newFile(*fileInfo(base, 2), ZEFString(table));
  keyRecord("warm-up", 1);  // makes the test CA key before any fork

  const unsigned seed = ::testing::UnitTest::GetInstance()->random_seed();
  std::mt19937 rng(seed);
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  uint64_t serial = 1000;
  Content model;
  int repaired = 0;
  const int runs = 40;
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE(testing::Message() << "run " << run);
    const std::vector<Op> ops = workload(model, rng, serial, 12);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      runChild(base, table, ops, fds[1]);
    }
    close(fds[1]);
    usleep(static_cast<useconds_t>(rng() % 40000));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "the workload failed by itself";
    uint32_t done = 0, n = 0;
    while (read(fds[0], &n, sizeof n) == sizeof n) done = n;
    close(fds[0]);

    if (codeOf([&] { connect<FileDBKeyStorage>(*fileInfo(base), table); }) != 0) {
      std::string report;
      FileDBRecovery recovery(ZEFString(table), pw(), false, [&](const std::string& l) { report += l + "\n"; });
      ASSERT_EQ(recovery.run(), 0) << report;
      ++repaired;
    }
    const Content actual = contentOf(base, table);
    Content committed = model;
    for (uint32_t i = 0; i < done; ++i) applyOp(committed, ops[i]);
    Content withNext = committed;
    if (done < ops.size()) applyOp(withNext, ops[done]);
    ASSERT_TRUE(actual == committed || actual == withNext)
        << done << " operations committed; table holds " << actual.size() << " records, expected " << committed.size()
        << " or " << withNext.size();
    model = actual;
    EXPECT_FALSE(fileExists(table + FileDBKeptCopy::kSuffix));
  }
  RecordProperty("runs_repaired", repaired);
}

}  // namespace
