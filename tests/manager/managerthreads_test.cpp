// Threads of one process working on one FILE database through two managers
// that share its storages.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "managerfixture.h"
#include "zef/zefdbmanager.h"

namespace zefmgr {
namespace {

// Eight threads insert, look up, count, delete and walk records of one database, the even-numbered
// ones through the first manager and the odd-numbered ones through the second. Each thread gives
// its findings back as text, and the main thread checks them after the joins, so no thread touches
// the test's own state. The labels left over are then compared in both managers and once more
// after both have disconnected and the file is opened anew. The second test opens connections
// while another thread keeps changing the password.
constexpr int kThreads = 8;
// With i from 0 to 7, records 2 and 5 are deleted again, so each thread leaves 6 and the eight
// threads together 48.
constexpr int kInsertsPerThread = 8;

std::string labelFor(int thread, int i) { return "t" + std::to_string(thread) + "-" + std::to_string(i); }
// Every third record of a thread is deleted again.
bool deletedLater(int i) { return i % 3 == 2; }

// One thread's work; what went wrong, or empty.
std::string work(ZEFDBManager& db, int thread, std::vector<ZEFASNKeyRecord>& records) {
  std::ostringstream problems;
  // Other threads insert and delete during a walk, so it can ask only for what holds regardless of
  // them: identifiers rise, no label comes twice, and the labels this thread has left are all
  // there.
  auto walk = [&](const std::set<std::string>& mustSee) {
    std::unique_ptr<ZEFDBIterator> it(db.getKeyIterator());
    std::set<std::string> seen;
    uint32_t lastID = 0;
    while (ZEFASNKeyRecord* r = db.getKeyNextRecord(*it)) {
      std::unique_ptr<ZEFASNKeyRecord> owned(r);
      const uint32_t id = ZEFDBUtility::asnToRecordID(r->getRecordID());
      if (id <= lastID) problems << "walk: identifier " << id << " after " << lastID << "\n";
      lastID = id;
      if (!seen.insert(labelOf(*r)).second) problems << "walk: " << labelOf(*r) << " twice\n";
    }
    for (const std::string& label : mustSee) {
      if (seen.count(label) == 0) problems << "walk: " << label << " missing\n";
    }
  };

  std::set<std::string> mine;
  try {
    for (int i = 0; i < kInsertsPerThread; ++i) {
      // A reference, not a copy: the insert numbers the record it is given, and the lookup below
      // compares that number.
      ZEFASNKeyRecord& record = records[static_cast<size_t>(i)];
      db.insertKey(record);
      const ZEFASNLabelString label(ZEFString(labelFor(thread, i)));
      std::unique_ptr<ZEFASNKeyRecord> found(db.getKeyByIndex(ZEFDBKeyKind::Label, label));
      if (!found || !(found->getRecordID() == record.getRecordID())) problems << labelFor(thread, i) << " not found\n";
      mine.insert(labelFor(thread, i));
      if (deletedLater(i)) {
        if (!db.deleteKeyByIndex(ZEFDBKeyKind::Label, label)) problems << labelFor(thread, i) << " not deleted\n";
        mine.erase(labelFor(thread, i));
      }
      // No other thread uses this label, so the count is exact even while they work: 0 after the
      // delete, otherwise 1.
      if (db.getKeyCountByIndex(ZEFDBKeyKind::Label, label) != (deletedLater(i) ? 0u : 1u)) {
        problems << labelFor(thread, i) << " counted wrongly\n";
      }
      // True at i = 3 and i = 7, when the thread has left 3 and 6 labels.
      if (i % 4 == 3) {
        walk(mine);
        db.setDBLabel(ZEFString("label of t" + std::to_string(thread)));
        // Another thread may have set its own label in between, so only the common start is
        // compared.
        if (db.getDBLabel().str().rfind("label of t", 0) != 0) problems << "label lost\n";
      }
    }
  } catch (const std::exception& e) {
    problems << "thread " << thread << ": " << e.what() << "\n";
  }
  return problems.str();
}

std::set<std::string> labelsIn(ZEFDBManager& db) {
  std::unique_ptr<ZEFASNKeyRecordContainer> all(db.getKeyByIndex(ZEFDBKeyKind::All, ZEFASNInteger()));
  std::set<std::string> labels;
  for (size_t i = 0; i < all->size(); ++i) labels.insert(labelOf((*all)[i]));
  EXPECT_EQ(labels.size(), all->size()) << "a label appears twice";
  return labels;
}

TEST_F(ManagerTest, ThreadsOnTwoManagersSharingOneDatabase) {
  // Records are made beforehand: only the database work runs in the threads.
  std::vector<std::vector<ZEFASNKeyRecord>> records(kThreads);
  std::set<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kInsertsPerThread; ++i) {
      // The number differs for every record: thread 3 with i = 2 gives 303, and i stays far below
      // 100.
      records[t].push_back(zeftest::keyRecord(labelFor(t, i), static_cast<uint64_t>(t) * 100 + i + 1));
      if (!deletedLater(i)) expected.insert(labelFor(t, i));
    }
  }

  // Braced initialisers run from left to right, so the database is created before the second
  // manager opens it.
  std::unique_ptr<FileDBManager> managers[2] = {connect(ZEFDBConnectInfo::CreateV3), connect(ZEFDBConnectInfo::OpenV3)};
  std::vector<std::string> problems(kThreads);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. Each thread uses only its own
    // element of problems and records, and neither vector grows any more.
    threads.emplace_back([&, t] { problems[t] = work(*managers[t % 2], t, records[t]); });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(problems[t], "") << "thread " << t;

  EXPECT_EQ(labelsIn(*managers[0]), expected);
  EXPECT_EQ(labelsIn(*managers[1]), expected);
  managers[0].reset();
  managers[1].reset();

  // The last disconnect compacted the file; what the threads left is there.
  auto m = connect(ZEFDBConnectInfo::OpenV3);
  EXPECT_EQ(labelsIn(*m), expected);
  EXPECT_EQ(m->getKeyCountByIndex(ZEFDBKeyKind::All, ZEFASNInteger()), expected.size());
}

// A connection that shares the storages of a database whose password another
// thread changes back and forth: it opens with the password of the moment or
// is refused as a wrong password, and the comparison never races the change.
TEST_F(ManagerTest, ConnectsWhilePasswordsChangeInAnotherThread) {
  const ZEFPasswordEncryptor first = password("db secret");
  const ZEFPasswordEncryptor second = password("other secret");
  std::unique_ptr<FileDBManager> owner = connect(ZEFDBConnectInfo::CreateV3);
  std::string changerProblem;
  std::thread changer([&] {
    try {
      for (int i = 0; i < 20; ++i) {
        // Each round ends on the first password again. An exception leaving the thread function
        // would end the whole process, hence the catch.
        owner->setDBPassword(first, second, 0);
        owner->setDBPassword(second, first, 0);
      }
    } catch (const std::exception& e) {
      changerProblem = e.what();
    }
  });
  int opened = 0;
  int refused = 0;
  std::string problem;
  for (int i = 0; i < 40; ++i) {
    try {
      std::unique_ptr<FileDBManager> other =
          connect(ZEFDBConnectInfo::OpenV3, ZEFDBConnectInfo::ReadWrite, i % 2 == 0 ? first : second);
      ++opened;
    } catch (const ZEFException& e) {
      // Only this error counts as a refusal. Any other is kept in problem and raises neither
      // counter, so the sum would also fall short of 40. How the 40 split is left open, since it
      // depends on timing.
      if (e.getError() == 574016) {
        ++refused;
      } else {
        problem = e.what();
      }
    }
  }
  changer.join();
  EXPECT_EQ(changerProblem, "");
  EXPECT_EQ(problem, "");
  EXPECT_EQ(opened + refused, 40);
}

}  // namespace
}  // namespace zefmgr
