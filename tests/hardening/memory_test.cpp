// Memory: a failed allocation at any point of a change, and what opening a
// database of 5,000 records needs.
//
// A failed allocation: for k = 1, 2, ... the k-th allocation of a change
// through the manager throws std::bad_alloc; the change fails or completes,
// the manager then answers from indexes that agree with the file (or refuses
// every operation), and the database opens as before or after the change.
//
// Memory of opening a database of 5,000 records. Outside the sanitizers the
// program's operator new counts the bytes in use and their peak, so the
// test can compare the peak reached while the key table is opened (every
// slot read, decoded and indexed) with what stays allocated afterwards: its
// indexes plus the two record buffers. Under AddressSanitizer the counting
// is left out (LeakSanitizer watches the suite instead) and only the
// indexing of every record is checked.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include <malloc.h>

#include "filedbbinaryfile.h"
#include "filedbbuffer.h"
#include "filedbheaderv3.h"
#include "filedbkeyrecordfields.h"
#include "hardening.h"
#include "powercut.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZEF_COUNTING_NEW 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZEF_COUNTING_NEW 0
#endif
#endif
#ifndef ZEF_COUNTING_NEW
#define ZEF_COUNTING_NEW 1
#endif

namespace {

std::atomic<int64_t> g_inUse{0};
std::atomic<int64_t> g_peak{0};

}  // namespace

namespace {

// Failing allocations: while armed, the k-th operator new of the program
// throws std::bad_alloc. Only the test's thread allocates while it is armed.
std::atomic<int64_t> g_allocations{0};
std::atomic<int64_t> g_failAt{0};
std::atomic<bool> g_failed{false};

}  // namespace

// The program's operator new: it counts (and can fail) allocations in every
// build; the bytes it counts are compared outside the sanitizers only.
void* operator new(std::size_t n) {
  const int64_t count = ++g_allocations;
  if (g_failAt.load() > 0 && count == g_failAt.load()) {
    g_failed = true;
    throw std::bad_alloc();
  }
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const int64_t now = g_inUse += static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
// The replacement pair allocates with malloc and frees with free; GCC,
// seeing both in one file, takes the free for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_inUse -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}
#pragma GCC diagnostic pop
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

using namespace zefhard;

namespace {

// A key table of n records written slot by slot and sealed once (inserting
// them one by one would hash the whole file n times).
void craftKeyTable(const std::string& base, int n) {
  const std::string path = base + KeyTable::kSuffix;
  FileDBKeyStorage::newFile(*fileInfo(base), ZEFString(path));
  const ZEFAlgorithmFactory& factory = ZEFAlgorithmFactory::getDefault();
  std::string image = zeftest::readFile(path);
  FileDBBuffer slot(5000);
  for (int i = 0; i < n; ++i) {
    ZEFASNKeyRecord r = KeyTable::make("record " + std::to_string(i), static_cast<uint64_t>(i));
    r.setRecordID(ZEFASNInteger(static_cast<uint64_t>(i + 1)));
    FileDBKeyRecordFields(factory, r, 1, 0).toBuffer(slot);
    image.append(reinterpret_cast<const char*>(slot.getData()), 5000);
  }
  for (int b = 0; b < 4; ++b) image[FileDBHeader::kRecordsAllocatedOffset + b] = char(uint32_t(n) >> (24 - 8 * b));
  zeftest::writeFile(path, image);
  FileDBBinaryFile f(ZEFString(path), ZEFDBConnectInfo::ReadWrite);
  FileDBHeaderV3 h(factory, f);
  h.setPasswordHeaderHash(pw());
  h.setPasswordDatabaseHash(f, pw());
  h.persist(f);
}

TEST(MemoryTest, OpeningFiveThousandRecords) {
  constexpr int kRecords = 5000;
  zeftest::TempDir dir;
  const std::string base = dir.file("db");
  craftKeyTable(base, kRecords);

  // A first open and disconnect settles what the toolkit and the plug-in
  // make once per process.
  FileDBKeyStorage* warmUp = FileDBKeyStorage::connectFile(*fileInfo(base), ZEFString(base + KeyTable::kSuffix));
  FileDBKeyStorage::disconnect(warmUp, false);

  const int64_t before = g_inUse.load();
  g_peak = before;
  FileDBKeyStorage* s = FileDBKeyStorage::connectFile(*fileInfo(base), ZEFString(base + KeyTable::kSuffix));
  const int64_t peak = g_peak.load() - before;
  const int64_t retained = g_inUse.load() - before;
  EXPECT_EQ(s->getRecordCountByIndex(MultiIndexKind{0}, ZEFASNInteger(0)), uint32_t(kRecords));
  std::unique_ptr<ZEFASNKeyRecord> last(
      s->getRecordByIndex(UniqueIndexKind{1}, ZEFASNLabelString(ZEFString("record 4999"))));
  EXPECT_NE(last, nullptr);
  last.reset();
  FileDBKeyStorage::disconnect(s, false);
  const int64_t left = g_inUse.load() - before;

  if (!ZEF_COUNTING_NEW) GTEST_SKIP() << "memory is counted outside the sanitizers only";
  const int64_t buffers = int64_t{2} * 5000;
  std::printf(
      "opening %d records: peak %lld bytes, retained %lld bytes (indexes %lld + two record buffers %lld), "
      "peak/retained %.2f, %lld bytes left after the disconnect\n",
      kRecords, static_cast<long long>(peak), static_cast<long long>(retained),
      static_cast<long long>(retained - buffers), static_cast<long long>(buffers),
      static_cast<double>(peak) / static_cast<double>(retained), static_cast<long long>(left));
  RecordProperty("peak_bytes", std::to_string(peak));
  RecordProperty("retained_bytes", std::to_string(retained));
  EXPECT_LE(peak, 2 * retained) << "opening needs more than twice what the open table keeps";
  EXPECT_LE(left, 0) << "the disconnect gives back everything";
}

// Every key and CRL label of the database, through the manager.
std::string labels(FileDBManager& m) {
  std::string out;
  std::unique_ptr<ZEFASNKeyRecordContainer> keys(m.getKeyByIndex(MultiIndexKind{0}, ZEFASNInteger(0)));
  Content c;
  for (size_t i = 0; i < keys->size(); ++i) addTo(c, (*keys)[i]);
  std::unique_ptr<ZEFASNCRLRecordContainer> crls(m.getCRLByIndex(MultiIndexKind{0}, ZEFASNInteger(0)));
  for (size_t i = 0; i < crls->size(); ++i) addTo(c, (*crls)[i]);
  for (const auto& kv : c) out += kv.first + "=" + std::to_string(std::hash<std::string>()(kv.second)) + " ";
  return out;
}

TEST(MemoryTest, AFailedAllocationNeverLeavesTheIndexesOutOfStep) {
  zeftest::TempDir dir;
  const std::string base = dir.file("db");
  const std::vector<ZEFASNKeyRecord> keys = {KeyTable::make("a", 1), KeyTable::make("b", 2), KeyTable::make("added", 3),
                                             KeyTable::make("large", 4, true), KeyTable::make("b", 5)};
  const ZEFASNCRLRecord crl = CRLTable::make("crl", 1);
  {
    FileDBManager m(*fileInfo(base, ZEFDBConnectInfo::CreateV3));
    for (int i = 0; i < 2; ++i) {
      ZEFASNKeyRecord r = keys[i];
      m.insertKey(r);
    }
  }
  zefcut::Disk initial;
  for (const char* suffix : {".keydb", ".reqdb", ".crldb"}) {
    initial[std::string("db") + suffix] = zeftest::readFile(base + suffix);
  }

  // Each change on the line of its name.
  // clang-format off
  const struct {
    const char* what;
    std::function<void(FileDBManager&)> change;
  } changes[] = {
      {"insert", [&](FileDBManager& m) { ZEFASNKeyRecord r = keys[2]; m.insertKey(r); }},
      {"update", [&](FileDBManager& m) { ZEFASNKeyRecord r = keys[4]; m.updateKeyByIndex(ZEFDBKeyKind::Label, r); }},
      {"delete", [&](FileDBManager& m) { m.deleteKeyByIndex(ZEFDBKeyKind::Label, ZEFASNLabelString(ZEFString("a"))); }},
      {"growth", [&](FileDBManager& m) { ZEFASNKeyRecord r = keys[3]; m.insertKey(r); }},
      {"batch of a key and a CRL",
       [&](FileDBManager& m) {
         // As a host does it: a failure inside the batch ends it undone.
         m.beginBatch();
         try {
           ZEFASNKeyRecord r = keys[2];
           m.insertKey(r);
           ZEFASNCRLRecord c = crl;
           m.insertCRL(c);
         } catch (...) {
           if (m.inBatch()) m.endBatch(false);
           throw;
         }
         m.endBatch(true);
       }},
  };
  // clang-format on
  const bool full = std::getenv("ZEF_OOM_FULL") != nullptr;
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    zefcut::materialize(initial, dir.path());
    std::string before, after;
    int64_t total = 0;
    {
      FileDBManager m(*fileInfo(base));
      before = labels(m);
      g_allocations = 0;
      c.change(m);
      total = g_allocations.load();
      after = labels(m);
    }
    // Every allocation of the change, or (by default) about 150 spread over
    // them, the first and last included.
    const int64_t step = full || total <= 150 ? 1 : total / 150;
    int runs = 0, failed = 0, refusing = 0;
    std::vector<int64_t> failing;
    for (int64_t k = 1; k < total; k += step) failing.push_back(k);
    failing.push_back(total);
    for (int64_t k : failing) {
      zefcut::materialize(initial, dir.path());
      std::string through;
      bool threw = false, refused = false;
      {
        FileDBManager m(*fileInfo(base));
        g_allocations = 0;
        g_failed = false;
        g_failAt = k;
        try {
          c.change(m);
        } catch (const std::bad_alloc&) {
          threw = true;
        } catch (const ZEFException&) {
          threw = true;
        }
        g_failAt = 0;
        if (!g_failed) break;
        try {
          through = labels(m);
        } catch (const ZEFException&) {
          refused = true;
        }
      }
      ++runs;
      if (threw) ++failed;
      if (refused) ++refusing;
      std::string reopened;
      try {
        FileDBManager m(*fileInfo(base));
        reopened = labels(m);
      } catch (const ZEFException& e) {
        reopened = std::string("does not open: ") + e.what();
      }
      EXPECT_TRUE(reopened == before || reopened == after) << "allocation " << k << ": " << reopened;
      if (!refused) {
        EXPECT_EQ(through, reopened) << "allocation " << k << ": the manager answered from stale indexes";
      }
      if (!threw) {
        EXPECT_EQ(reopened, after) << "allocation " << k << ": reported success";
      }
    }
    EXPECT_GT(runs, 0) << "no allocation failed";
    std::printf(
        "[ out of memory ] %-26s %4lld allocations, %3d failed in turn: %3d reported, %2d left the storage "
        "refusing\n",
        c.what, static_cast<long long>(total), runs, failed, refusing);
  }
}

}  // namespace
