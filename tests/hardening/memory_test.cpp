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

#if ZEF_COUNTING_NEW
void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const int64_t now = g_inUse += static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_inUse -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
#endif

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
  const int64_t buffers = 2 * 5000;
  std::printf("opening %d records: peak %lld bytes, retained %lld bytes (indexes %lld + two record buffers %lld), "
              "peak/retained %.2f, %lld bytes left after the disconnect\n",
              kRecords, static_cast<long long>(peak), static_cast<long long>(retained),
              static_cast<long long>(retained - buffers), static_cast<long long>(buffers),
              static_cast<double>(peak) / static_cast<double>(retained), static_cast<long long>(left));
  RecordProperty("peak_bytes", std::to_string(peak));
  RecordProperty("retained_bytes", std::to_string(retained));
  EXPECT_LE(peak, 2 * retained) << "opening needs more than twice what the open table keeps";
  EXPECT_LE(left, 0) << "the disconnect gives back everything";
}

}  // namespace
