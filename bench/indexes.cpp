// Cost of the in-memory indexes as they grow: unique-index find and
// insert, and the key table's master index (find by identifier, the
// uniqueness check of a new record, insert with its erase).
//
// Keys are 20-byte pseudo-random digests, as the indexes hold in use.
// Run: bench_indexes --benchmark_filter=... ; each benchmark is given the
// number of entries already in the index (1k, 10k, 100k).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "filedbkeymasterindex.h"
#include "filedbkeyrecordfields.h"
#include "filedbuniqueindex.h"

namespace {

// A 20-byte key that differs for every (seed, n); splitmix64 steps.
ZEFBuffer digest(uint64_t seed, uint64_t n) {
  uint8_t bytes[20];
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + n;
  for (size_t i = 0; i < sizeof bytes; i += 8) {
    x += 0x9E3779B97F4A7C15ull;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    std::memcpy(bytes + i, &z, sizeof bytes - i < 8 ? sizeof bytes - i : 8);
  }
  return ZEFBuffer(bytes, sizeof bytes);
}

FileDBKeyRecordFields fields(uint32_t id) {
  FileDBKeyRecordFields f;
  f.recordFlag = 1;
  f.recordID = id;
  const std::string label = "record " + std::to_string(id);
  f.label = ZEFBuffer(label.data(), label.size());
  f.signatureHash = digest(1, id);
  f.unsignedCertHash = digest(2, id);
  f.subjectNameHash = digest(3, id / 4);  // a few certificates share a subject
  f.subjectPublicKeyInfoHash = digest(4, id);
  f.issuerAndSerialNumberHash = digest(5, id);
  return f;
}

constexpr uint64_t kRecordLength = 5000;
constexpr uint64_t kHeader = 144;

void fillUnique(FileDBUniqueIndex& index, std::vector<ZEFBuffer>& keys, int64_t n) {
  keys.reserve(size_t(n));
  for (int64_t i = 0; i < n; ++i) {
    keys.push_back(digest(1, uint64_t(i)));
    index.insert(keys.back(), {kHeader + uint64_t(i) * kRecordLength, uint64_t(i + 1)});
  }
}

void BM_UniqueFind(benchmark::State& state) {
  FileDBUniqueIndex index;
  std::vector<ZEFBuffer> keys;
  fillUnique(index, keys, state.range(0));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(index.find(keys[i]));
    i = (i + 7919) % keys.size();
  }
}

void BM_UniqueFindAbsent(benchmark::State& state) {
  FileDBUniqueIndex index;
  std::vector<ZEFBuffer> keys;
  fillUnique(index, keys, state.range(0));
  std::vector<ZEFBuffer> absent;
  absent.reserve(1024);
  for (int i = 0; i < 1024; ++i) absent.push_back(digest(9, uint64_t(i)));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(index.find(absent[i]));
    i = (i + 1) % absent.size();
  }
}

// Insert of a new key into an index of n entries; the key is erased again
// so that n stays the same (the pair is what is timed).
void BM_UniqueInsertErase(benchmark::State& state) {
  FileDBUniqueIndex index;
  std::vector<ZEFBuffer> keys;
  fillUnique(index, keys, state.range(0));
  std::vector<ZEFBuffer> fresh;
  fresh.reserve(1024);
  for (int i = 0; i < 1024; ++i) fresh.push_back(digest(9, uint64_t(i)));
  size_t i = 0;
  for (auto _ : state) {
    index.insert(fresh[i], {1, 1});
    index.erase(fresh[i]);
    i = (i + 1) % fresh.size();
  }
}

void fillMaster(FileDBKeyMasterIndex& index, int64_t n) {
  for (int64_t i = 0; i < n; ++i) index.insert(kHeader + uint64_t(i) * kRecordLength, fields(uint32_t(i + 1)));
}

void BM_MasterFind(benchmark::State& state) {
  FileDBKeyMasterIndex index;
  fillMaster(index, state.range(0));
  const uint64_t n = uint64_t(state.range(0));
  std::vector<uint32_t> ids;
  for (uint64_t i = 0; i < 1024; ++i) ids.push_back(uint32_t(i * 7919 % n + 1));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(index.find(ids[i]));
    i = (i + 1) % ids.size();
  }
}

// The five lookups made before a new record is inserted.
void BM_MasterUniqueKeyIntegrityCheck(benchmark::State& state) {
  FileDBKeyMasterIndex index;
  fillMaster(index, state.range(0));
  std::vector<FileDBKeyRecordFields> fresh;
  for (uint32_t i = 0; i < 256; ++i) fresh.push_back(fields(uint32_t(state.range(0)) + 1 + i));
  size_t i = 0;
  for (auto _ : state) {
    index.uniqueKeyIntegrityCheck(fresh[i]);
    i = (i + 1) % fresh.size();
  }
}

// Insert of a new record into the seven member indexes, then its erase by
// the stored entry, as an update does.
void BM_MasterInsertErase(benchmark::State& state) {
  FileDBKeyMasterIndex index;
  fillMaster(index, state.range(0));
  std::vector<FileDBKeyRecordFields> fresh;
  for (uint32_t i = 0; i < 256; ++i) fresh.push_back(fields(uint32_t(state.range(0)) + 1 + i));
  size_t i = 0;
  for (auto _ : state) {
    const FileDBKeyRecordFields& f = fresh[i];
    index.insert(kHeader, f);
    index.erase(f.recordID, *index.find(f.recordID));
    i = (i + 1) % fresh.size();
  }
}

}  // namespace

BENCHMARK(BM_UniqueFind)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_UniqueFindAbsent)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_UniqueInsertErase)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_MasterFind)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_MasterUniqueKeyIntegrityCheck)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_MasterInsertErase)->Arg(1000)->Arg(10000)->Arg(100000);

BENCHMARK_MAIN();
