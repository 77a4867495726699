// Load on one FILE database: threads of one process over two managers of the
// database, and processes contending for its files. The final content is
// checked against what every worker says it committed.
//
// ZEF_LOAD_OPS sets the operations per thread and manager (default 200; the
// full size, 10000, runs by hand).
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "hardening.h"

using namespace zefhard;

namespace {

int opsPerThread() { return zeftest::countFromEnv("ZEF_LOAD_OPS", 200); }

constexpr int kThreads = 8;
constexpr int kLabels = 4;  // live records a thread keeps per table at most

// A thread's own records: two under each of its labels, per table.
struct ThreadPool {
  std::vector<ZEFASNKeyRecord> keys[2];
  std::vector<ZEFASNCRLRecord> crls[2];
  std::vector<ZEFASNKeyPairRecord> pairs;
};

std::string labelOf(int thread, int i, const char* kind) {
  return std::string(kind) + " t" + std::to_string(thread) + " " + std::to_string(i);
}

// Mixed operations of one thread on its own labels, ops on each of the two
// managers, alternating: inserts, updates, deletes, lookups, counts, walks. Its model
// of what it committed lands in keys/crls/pairs.
void worker(int t, FileDBManager* managers[2], const ThreadPool& pool, int ops, Content& keys, Content& crls,
            Content& pairs, std::vector<std::string>& errors) {
  std::mt19937 rng(1000u + static_cast<unsigned>(t));
  int keyVariant[kLabels] = {0}, crlVariant[kLabels] = {0};
  try {
    for (int i = 0; i < 2 * ops; ++i) {
      FileDBManager& m = *managers[i % 2];
      const int item = static_cast<int>(rng() % kLabels);
      const int dice = static_cast<int>(rng() % 10);
      const std::string keyLabel = labelOf(t, item, "key"), crlLabel = labelOf(t, item, "crl");
      const ZEFASNLabelString kl{ZEFString(keyLabel)}, cl{ZEFString(crlLabel)};
      if (dice < 4) {  // keys: insert, update or delete
        if (keys.count(keyLabel) == 0) {
          ZEFASNKeyRecord r = pool.keys[0][item];
          m.insertKey(r);
          keyVariant[item] = 0;
          addTo(keys, r);
        } else if (dice < 2) {
          keyVariant[item] ^= 1;
          ZEFASNKeyRecord r = pool.keys[keyVariant[item]][item];
          m.updateKeyByIndex(UniqueIndexKind{1}, r);
          addTo(keys, r);
        } else {
          if (!m.deleteKeyByIndex(UniqueIndexKind{1}, kl)) errors.push_back("key not deleted: " + keyLabel);
          keys.erase(keyLabel);
        }
      } else if (dice < 6) {  // CRLs
        if (crls.count(crlLabel) == 0) {
          ZEFASNCRLRecord r = pool.crls[0][item];
          m.insertCRL(r);
          crlVariant[item] = 0;
          addTo(crls, r);
        } else if (dice == 4) {
          crlVariant[item] ^= 1;
          ZEFASNCRLRecord r = pool.crls[crlVariant[item]][item];
          m.updateCRLByIndex(UniqueIndexKind{1}, r);
          addTo(crls, r);
        } else {
          if (!m.deleteCRLByIndex(UniqueIndexKind{1}, cl)) errors.push_back("CRL not deleted: " + crlLabel);
          crls.erase(crlLabel);
        }
      } else if (dice == 6) {  // key pairs: insert or delete
        const std::string label = labelOf(t, item, "pair");
        if (pairs.count(label) == 0) {
          ZEFASNKeyPairRecord r = pool.pairs[item];
          m.insertKeyPair(r);
          addTo(pairs, r);
        } else {
          m.deleteKeyPairByIndex(UniqueIndexKind{1}, ZEFASNLabelString(ZEFString(label)));
          pairs.erase(label);
        }
      } else if (dice < 9) {  // lookups of its own records see its own changes
        std::unique_ptr<ZEFASNKeyRecord> r(m.getKeyByIndex(UniqueIndexKind{1}, kl));
        const auto it = keys.find(keyLabel);
        if ((r != nullptr) != (it != keys.end()) || (r && recordValue(*r) != it->second)) {
          errors.push_back("lookup of " + keyLabel + " disagrees");
        }
        (void)m.getCRLCountByIndex(UniqueIndexKind{1}, cl);
      } else {  // a walk of the whole key table
        std::unique_ptr<ZEFDBIterator> it(m.getKeyIterator());
        while (std::unique_ptr<ZEFASNKeyRecord> r{m.getKeyNextRecord(*it)}) {
        }
      }
    }
  } catch (const ZEFException& e) {
    errors.push_back(std::string("thread failed: ") + e.what());
  }
}

TEST(LoadTest, EightThreadsOverTwoManagers) {
  zeftest::TempDir dir;
  const std::string base = dir.file("db");
  std::vector<ThreadPool> pools(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLabels; ++i) {
      for (int v = 0; v < 2; ++v) {
        pools[t].keys[v].push_back(KeyTable::make(labelOf(t, i, "key"), 1000 * t + 10 * i + v));
        pools[t].crls[v].push_back(CRLTable::make(labelOf(t, i, "crl"), 1000 * t + 10 * i + v));
      }
      pools[t].pairs.push_back(KeyPairTable::make(labelOf(t, i, "pair"), 0));
    }
  }
  const int ops = opsPerThread();
  std::vector<Content> keys(kThreads), crls(kThreads), pairs(kThreads);
  std::vector<std::vector<std::string>> errors(kThreads);
  {
    FileDBManager first(*fileInfo(base, ZEFDBConnectInfo::CreateV3));
    FileDBManager second(*fileInfo(base));
    FileDBManager* managers[2] = {&first, &second};
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back(worker, t, managers, std::cref(pools[t]), ops, std::ref(keys[t]), std::ref(crls[t]),
                           std::ref(pairs[t]), std::ref(errors[t]));
    }
    for (std::thread& th : threads) th.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    for (const std::string& e : errors[t]) ADD_FAILURE() << "thread " << t << ": " << e;
  }
  Content allKeys, allCRLs, allPairs;
  for (int t = 0; t < kThreads; ++t) {
    allKeys.insert(keys[t].begin(), keys[t].end());
    allCRLs.insert(crls[t].begin(), crls[t].end());
    allPairs.insert(pairs[t].begin(), pairs[t].end());
  }
  // Reopened after the compaction of the last disconnect.
  EXPECT_EQ(reopen<KeyTable>(base, "hard secret"), allKeys);
  EXPECT_EQ(reopen<CRLTable>(base, "hard secret"), allCRLs);
  EXPECT_EQ(reopen<KeyPairTable>(base, "hard secret"), allPairs);
  std::printf("%d threads x 2 managers x %d operations: %zu keys, %zu CRLs, %zu key pairs at the end\n", kThreads, ops,
              allKeys.size(), allCRLs.size(), allPairs.size());
}

// Four processes take turns at the database: a read-write connection holds
// its files, so each attempt either connects or is refused at once with
// 574010; what each connected process inserted is there at the end.
TEST(LoadTest, FourProcessesContendForOneDatabase) {
  constexpr int kProcesses = 4, kInserts = 6;
  zeftest::TempDir dir;
  const std::string base = dir.file("db");
  { FileDBManager create(*fileInfo(base, ZEFDBConnectInfo::CreateV3)); }
  std::vector<std::vector<ZEFASNCRLRecord>> records(kProcesses);
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kInserts; ++i) records[p].push_back(CRLTable::make(labelOf(p, i, "crl"), 100 * p + i));
  }
  std::vector<pid_t> children;
  std::vector<int> pipes;
  for (int p = 0; p < kProcesses; ++p) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      // Reports: +1 per record committed, -1 per refused attempt; exits 2
      // on any other failure.
      int inserted = 0;
      for (int attempt = 0; inserted < kInserts && attempt < 200000; ++attempt) {
        try {
          FileDBManager m(*fileInfo(base));
          ZEFASNCRLRecord r = records[p][inserted];
          m.insertCRL(r);
          ++inserted;
          const int8_t one = 1;
          if (write(fds[1], &one, 1) != 1) _exit(3);
        } catch (const ZEFDBException& e) {
          if (e.getError() != zef_err::kFileLocked) _exit(2);
          const int8_t refused = -1;
          if (write(fds[1], &refused, 1) != 1) _exit(3);
          usleep(200);
        } catch (...) {
          _exit(2);
        }
      }
      _exit(inserted == kInserts ? 0 : 4);
    }
    close(fds[1]);
    children.push_back(child);
    pipes.push_back(fds[0]);
  }
  int committed = 0, refused = 0;
  for (int p = 0; p < kProcesses; ++p) {
    int status = 0;
    waitpid(children[p], &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "process " << p << " status " << status;
    int8_t b = 0;
    while (read(pipes[p], &b, 1) == 1) (b > 0 ? committed : refused)++;
    close(pipes[p]);
  }
  EXPECT_EQ(committed, kProcesses * kInserts);
  Content expected;
  for (const auto& rs : records) {
    for (const ZEFASNCRLRecord& r : rs) addTo(expected, r);
  }
  EXPECT_EQ(reopen<CRLTable>(base, "hard secret"), expected);
  std::printf("%d processes: %d records committed, %d attempts refused with 574010\n", kProcesses, committed, refused);
}

}  // namespace
