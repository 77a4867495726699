// The manager's operations on FILE databases, each against its physical
// limit measured in the same run.
//
// Data: key tables of 100, 1,000 and 5,000 certificates (about 450 bytes of
// DER each, slots of 5,000 bytes) in each format version (3, 4, 6), written
// slot by slot once and sealed with one database hash; every benchmark that
// changes a table works on a copy of them. Files live under $ZEF_BENCH_DIR
// (else $TMPDIR, else /tmp): the flush of a durable commit costs what that
// file system makes it cost.
//
// Limits (column "limit"), timed by the program itself right after the
// benchmark, on the same file:
//   hash   the format's raw digest over the file's bytes held in memory (MD5
//          per slot for version 3, the keyed 20- or 48-byte digest over the
//          whole file for versions 4 and 6) plus one page-cache read of the
//          slots, one pread per slot; for every operation that seals the
//          file with a new database hash, and for connect;
//   read   one pread of the slot plus the decode of the record from its DER,
//          per record handed out: lookups and iteration.
// Connect also shows "limit+decode": the hash limit plus the decode of every
// record, which the index build cannot skip.
//
// Every commit ends with fsync. The time spent inside fsync is measured
// apart ("sync"), and "ratio-nosync" sets the rest against the limit.
// After the runs the program prints one table of every figure.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "benchsupport.h"
#include "filedbbinaryfile.h"
#include "filedbbuffer.h"
#include "filedbheader.h"
#include "filedbkeyrecordfields.h"
#include "filedbmanager.h"
#include "filedbstorage.h"
#include "syncclock.h"
#include "zef/zefasn.h"
#include "zef/zefconnectinfo.h"
#include "zef/zefcrypto.h"
#include "zef/zefdbmanager.h"
#include "zef/zefpassword.h"

namespace {

using zefbench::BenchCert;

constexpr uint32_t kRecordLength = 5000;
constexpr size_t kCommonSize = 48;  // the header's common part, fed first to the database hash
const char kPassword[] = "benchmark password";
const char kOtherPassword[] = "another benchmark password";
const char* const kSuffixes[] = {".keydb", ".reqdb", ".crldb"};

ZEFPasswordEncryptor password(const char* clear) { return ZEFPasswordEncryptor(clear, std::strlen(clear)); }

zefbench::TempDir& scratch() {
  static zefbench::TempDir dir;
  return dir;
}

// The certificates of the tables, and others for inserts and updates.
const std::vector<BenchCert>& storedCerts() {
  static const std::vector<BenchCert> certs = zefbench::makeCerts(5000, "cert-", 1);
  return certs;
}

ZEFASNKeyRecord keyRecord(const BenchCert& c) {
  ZEFASNKeyRecord r;
  r.setLabel(ZEFASNLabelString(ZEFString(c.label)));
  ZEFASNCertificate cert;
  ZEFASNUtility::setDEREncoding(cert, reinterpret_cast<const uint8_t*>(c.der.data()), c.der.size());
  r.setCertificate(cert);
  return r;
}

std::unique_ptr<ZEFDBConnectInfo> fileInfo(const std::string& base, int version, int connectType,
                                           const ZEFPasswordEncryptor& pw) {
  auto info = std::make_unique<ZEFDBConnectInfo::FILE>(ZEFConstString(base), pw, connectType,
                                                       ZEFDBConnectInfo::ReadWrite, ZEFConstString(kSuffixes[0]),
                                                       ZEFConstString(kSuffixes[1]), ZEFConstString(kSuffixes[2]));
  info->setVersion6Requested(version == 6);
  return info;
}

std::unique_ptr<FileDBManager> connect(const std::string& base, int version, const char* pw = kPassword) {
  return std::make_unique<FileDBManager>(*fileInfo(base, version, ZEFDBConnectInfo::OpenV3, password(pw)));
}

// A database of n stored certificates in one format version, made once.
struct Template {
  std::string base;
  int version = 0;
  uint32_t records = 0;
  uint64_t headerSize = 0;
  std::vector<std::string> recordDER;  // the DER of each stored record, in slot order

  std::string keyFile() const { return base + kSuffixes[0]; }
};

const Template& templateDB(int version, uint32_t n) {
  static std::map<std::pair<int, uint32_t>, Template> made;
  auto found = made.find({version, n});
  if (found != made.end()) return found->second;

  Template t;
  t.base = scratch().path() + "/template-v" + std::to_string(version) + "-" + std::to_string(n);
  t.version = version;
  t.records = n;
  const int create = version == 3 ? ZEFDBConnectInfo::CreateV3 : ZEFDBConnectInfo::CreateV4;
  { FileDBManager made(*fileInfo(t.base, version, create, password(kPassword))); }

  // The slots are written directly and the file sealed once: filling the
  // table through inserts would hash it n times.
  const ZEFAlgorithmFactory& factory = ZEFAlgorithmFactory::getDefault();
  const ZEFPasswordEncryptor pw = password(kPassword);
  FileDBBinaryFile file(ZEFString(t.keyFile()), ZEFDBConnectInfo::ReadWrite);
  std::unique_ptr<FileDBHeader> header = FileDBStorage::readHeader(factory, file);
  t.headerSize = header->getSize();
  for (uint32_t i = 0; i < n; ++i) {
    ZEFASNKeyRecord record = keyRecord(storedCerts().at(i));
    record.setRecordID(ZEFDBUtility::recordIDToASN(i + 1));
    FileDBKeyRecordFields fields(factory, record, 1, 0);
    FileDBBuffer slot(kRecordLength);
    fields.toBuffer(slot);
    file.setPosition(t.headerSize + uint64_t(i) * kRecordLength);
    file.write(slot.getData(), uint64_t(kRecordLength));
    t.recordDER.emplace_back(reinterpret_cast<const char*>(fields.encoding.getData()), fields.encoding.getLength());
  }
  header->setRecordsAllocated(n);
  header->setPasswordHeaderHash(pw);
  header->setPasswordDatabaseHash(file, pw);
  header->persist(file);
  file.sync();
  file.close();
  return made.emplace(std::make_pair(version, n), std::move(t)).first->second;
}

// A fresh copy of a template's three files under base.
void copyDatabase(const Template& t, const std::string& base) {
  for (const char* suffix : kSuffixes) {
    std::filesystem::copy_file(t.base + suffix, base + suffix, std::filesystem::copy_options::overwrite_existing);
  }
}

std::string workBase(const char* name) { return scratch().path() + "/work-" + name; }

void removeDatabase(const std::string& base) {
  for (const char* suffix : kSuffixes) std::filesystem::remove(base + suffix);
}

// --- Limits ---

std::string readFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) throw std::runtime_error("open " + path);
  std::string bytes(std::filesystem::file_size(path), '\0');
  const size_t got = std::fread(bytes.data(), 1, bytes.size(), f);
  (void)std::fclose(f);  // read only: a failed close loses nothing
  bytes.resize(got);
  return bytes;
}

// The format's raw digest over a table file image in memory.
double digestSeconds(int version, const std::string& image, uint64_t headerSize, uint32_t length, uint32_t n) {
  const ZEFAlgorithmFactory& f = ZEFAlgorithmFactory::getDefault();
  const ZEFPasswordEncryptor pw = password(kPassword);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(image.data());
  const uint8_t* hashPart = bytes + kCommonSize;
  const size_t hashPartSize = headerSize - kCommonSize;
  const uint8_t* slots = bytes + headerSize;
  if (version == 3) {
    std::unique_ptr<ZEFDigest> d = f.makeMD5();
    return zefbench::bestSeconds([&] {
      d->reset();
      d->update(bytes, kCommonSize);
      d->update(hashPart, hashPartSize);
      d->update(pw);
      ZEFBuffer running = d->finish();
      for (uint32_t i = 0; i < n; ++i) {
        d->reset();
        d->update(slots + size_t(i) * length, length);
        d->update(pw);
        const ZEFBuffer slot = d->finish();
        uint8_t* r = running.getData();
        for (size_t k = 0; k < slot.getLength(); ++k) r[k] ^= slot.getData()[k];
      }
      benchmark::DoNotOptimize(running.getData());
    });
  }
  return zefbench::bestSeconds([&] {
    std::unique_ptr<ZEFDigest> d = version == 4 ? f.makeKeyedDigest20(pw) : f.makeKeyedDigest48(pw);
    d->update(bytes, kCommonSize);
    d->update(hashPart, hashPartSize);
    d->update(slots, size_t(n) * length);
    ZEFBuffer result = d->finish();
    benchmark::DoNotOptimize(result.getData());
  });
}

struct FileGeometry {
  uint64_t headerSize;
  uint32_t length;
  uint32_t slots;
};

FileGeometry geometryOf(const std::string& keyFile) {
  FileDBBinaryFile file(ZEFString(keyFile), ZEFDBConnectInfo::ReadOnly);
  std::unique_ptr<FileDBHeader> h = FileDBStorage::readHeader(ZEFAlgorithmFactory::getDefault(), file);
  return {h->getSize(), h->getFixedRecordLength(), h->getRecordsAllocated()};
}

// Raw digest over the file plus one page-cache read of its slots.
double hashLimit(int version, const std::string& keyFile) {
  const FileGeometry g = geometryOf(keyFile);
  const std::string image = readFile(keyFile);
  return digestSeconds(version, image, g.headerSize, g.length, g.slots) +
         zefbench::readSlotsSeconds(keyFile, g.headerSize, g.length, g.slots);
}

// Decoding every record of a template from its DER.
double decodeAllSeconds(const Template& t) {
  return zefbench::bestSeconds([&] {
    for (const std::string& der : t.recordDER) {
      ZEFASNKeyRecord r;
      ZEFASNUtility::setDEREncoding(r, reinterpret_cast<const uint8_t*>(der.data()), der.size());
      benchmark::DoNotOptimize(&r);
    }
  });
}

// The stride of the lookups through the records (a prime: every record once
// per round, never two neighbours in a row).
constexpr size_t kStride = 7919;

// One pread of a slot and the decode of the record from the bytes read (its
// encoding: a 4-byte length at byte 8, the DER from byte 12), per record,
// visiting the slots in file order or in the lookups' order.
double readDecodePerRecord(const Template& t, bool lookupOrder) {
  const int fd = ::open(t.keyFile().c_str(), O_RDONLY);
  if (fd < 0) throw std::runtime_error("open " + t.keyFile());
  std::vector<uint8_t> slot(kRecordLength);
  const double s = zefbench::bestSeconds([&] {
    size_t i = 0;
    for (uint32_t k = 0; k < t.records; ++k) {
      if (::pread(fd, slot.data(), kRecordLength, off_t(t.headerSize + uint64_t(i) * kRecordLength)) !=
          ssize_t(kRecordLength)) {
        throw std::runtime_error("short read " + t.keyFile());
      }
      const uint32_t length = uint32_t(slot[8]) << 24 | uint32_t(slot[9]) << 16 | uint32_t(slot[10]) << 8 | slot[11];
      ZEFASNKeyRecord r;
      ZEFASNUtility::setDEREncoding(r, slot.data() + 12, length);
      benchmark::DoNotOptimize(&r);
      i = lookupOrder ? (i + kStride) % t.records : i + 1;
    }
  });
  ::close(fd);
  return s / t.records;
}

// --- Counters ---

void setLimit(benchmark::State& state, double seconds) { state.counters["limit_s"] = seconds; }

// Starts counting flushes for the timed part of a benchmark.
class SyncCount {
 public:
  explicit SyncCount(benchmark::State& state) : state_(state) { zefbench::SyncClock::running = true; }
  ~SyncCount() { zefbench::SyncClock::running = false; }
  void report() {
    const double n = double(state_.iterations());
    state_.counters["sync_s"] = window_.seconds() / n;
    state_.counters["syncs"] = double(window_.calls()) / n;
  }

 private:
  benchmark::State& state_;
  zefbench::SyncWindow window_;
};

int version(const benchmark::State& s) { return static_cast<int>(s.range(0)); }
uint32_t records(const benchmark::State& s) { return static_cast<uint32_t>(s.range(1)); }

// --- Benchmarks ---

// Open + verify (both hashes, size) + index build of every slot.
void BM_Connect(benchmark::State& state) {
  const Template& t = templateDB(version(state), records(state));
  for (auto _ : state) {
    std::unique_ptr<FileDBManager> m = connect(t.base, t.version);
    benchmark::DoNotOptimize(m.get());
  }
  const double hash = hashLimit(t.version, t.keyFile());
  setLimit(state, hash);
  state.counters["limit_decode_s"] = hash + decodeAllSeconds(t);
}

// One insert with its commit; the table grows by one slot per iteration, so
// the limit is the mean of the limits before and after.
void BM_Insert(benchmark::State& state) {
  const Template& t = templateDB(version(state), records(state));
  const std::string base = workBase("insert");
  copyDatabase(t, base);
  const double before = hashLimit(t.version, t.keyFile());
  const std::vector<BenchCert> fresh = zefbench::makeCerts(size_t(state.max_iterations), "new-", 1000000);
  {
    std::unique_ptr<FileDBManager> m = connect(base, t.version);
    std::vector<ZEFASNKeyRecord> recs;
    recs.reserve(fresh.size());
    for (const BenchCert& c : fresh) recs.push_back(keyRecord(c));
    size_t i = 0;
    SyncCount syncs(state);
    for (auto _ : state) m->insertKey(recs[i++]);
    syncs.report();
  }
  setLimit(state, (before + hashLimit(t.version, base + kSuffixes[0])) / 2);
  removeDatabase(base);
}

enum class LookupBy { Label, RecordID, Subject, IssuerAndSerial };

template <LookupBy By>
void BM_Lookup(benchmark::State& state) {
  const Template& t = templateDB(version(state), records(state));
  std::unique_ptr<FileDBManager> m = connect(t.base, t.version);
  std::vector<std::unique_ptr<ZEFASNObject>> keys;
  for (uint32_t i = 0; i < t.records; ++i) {
    const BenchCert& c = storedCerts()[i];
    ZEFASNCertificate cert;
    ZEFASNUtility::setDEREncoding(cert, reinterpret_cast<const uint8_t*>(c.der.data()), c.der.size());
    switch (By) {
      case LookupBy::Label:
        keys.push_back(std::make_unique<ZEFASNLabelString>(ZEFString(c.label)));
        break;
      case LookupBy::RecordID:
        keys.push_back(std::make_unique<ZEFASNInteger>(ZEFDBUtility::recordIDToASN(i + 1)));
        break;
      case LookupBy::Subject:
        keys.push_back(std::make_unique<ZEFASNX500Name>(cert.getSubject()));
        break;
      case LookupBy::IssuerAndSerial:
        keys.push_back(std::make_unique<ZEFASNIssuerAndSerialNumber>(ZEFASNUtility::getIssuerAndSerialNumber(cert)));
        break;
    }
  }
  size_t i = 0;
  for (auto _ : state) {
    const ZEFASNObject& key = *keys[i];
    i = (i + kStride) % keys.size();
    if (By == LookupBy::Subject) {
      std::unique_ptr<ZEFASNKeyRecordContainer> found(m->getKeyByIndex(ZEFDBKeyKind::SubjectName, key));
      if (found->size() != 1) state.SkipWithError("subject lookup found no single record");
    } else {
      const UniqueIndexKind kind = By == LookupBy::Label      ? ZEFDBKeyKind::Label
                                   : By == LookupBy::RecordID ? ZEFDBKeyKind::RecordID
                                                              : ZEFDBKeyKind::IssuerAndSerialNumber;
      std::unique_ptr<ZEFASNKeyRecord> found(m->getKeyByIndex(kind, key));
      if (!found) state.SkipWithError("lookup found nothing");
    }
  }
  setLimit(state, readDecodePerRecord(t, true));
}

// Every record through the table iterator.
void BM_Iterate(benchmark::State& state) {
  const Template& t = templateDB(version(state), records(state));
  std::unique_ptr<FileDBManager> m = connect(t.base, t.version);
  for (auto _ : state) {
    std::unique_ptr<ZEFDBIterator> it(m->getKeyIterator());
    uint32_t n = 0;
    while (std::unique_ptr<ZEFASNKeyRecord> r{m->getKeyNextRecord(*it)}) ++n;
    if (n != t.records) state.SkipWithError("iteration missed records");
  }
  setLimit(state, readDecodePerRecord(t, false) * t.records);
}

// The same certificate with other flags, by label: the slot rewritten in place.
void BM_UpdateInPlace(benchmark::State& state) {
  const Template& t = templateDB(version(state), records(state));
  const std::string base = workBase("update");
  copyDatabase(t, base);
  {
    std::unique_ptr<FileDBManager> m = connect(base, t.version);
    std::vector<ZEFASNKeyRecord> recs;
    for (uint32_t i = 0; i < t.records && i < 64; ++i) recs.push_back(keyRecord(storedCerts()[i]));
    uint64_t n = 0;
    SyncCount syncs(state);
    for (auto _ : state) {
      ZEFASNKeyRecord& r = recs[n % recs.size()];
      r.setFlags((n / recs.size()) % 2 == 0 ? uint32_t(ZEFASNKeyRecord::Trusted) : 0u);
      m->updateKeyByIndex(ZEFDBKeyKind::Label, r);
      ++n;
    }
    syncs.report();
  }
  setLimit(state, hashLimit(t.version, base + kSuffixes[0]));
  removeDatabase(base);
}

// A certificate that no longer fits 5,000 bytes: the record length grows to
// 6,000, the file is rewritten through its kept copy and the indexes rebuilt.
// Each iteration starts again from the template (set up untimed).
void BM_UpdateGrow(benchmark::State& state) {
  const Template& t = templateDB(version(state), records(state));
  const std::string base = workBase("grow");
  ZEFASNKeyRecord bigger = keyRecord({"cert-0", zefbench::certificateDER(9000000, "cert-0", 5000)});
  SyncCount syncs(state);
  zefbench::SyncClock::running = false;
  for (auto _ : state) {
    state.PauseTiming();
    copyDatabase(t, base);
    std::unique_ptr<FileDBManager> m = connect(base, t.version);
    zefbench::SyncClock::running = true;
    state.ResumeTiming();
    m->updateKeyByIndex(ZEFDBKeyKind::Label, bigger);
    state.PauseTiming();
    zefbench::SyncClock::running = false;
    m.reset();
    state.ResumeTiming();
  }
  syncs.report();
  setLimit(state, hashLimit(t.version, base + kSuffixes[0]));
  removeDatabase(base);
}

// One delete with its commit; the slot stays (marked) until compaction.
void BM_Delete(benchmark::State& state) {
  const Template& t = templateDB(version(state), records(state));
  const std::string base = workBase("delete");
  copyDatabase(t, base);
  {
    std::unique_ptr<FileDBManager> m = connect(base, t.version);
    uint32_t i = 0;
    SyncCount syncs(state);
    for (auto _ : state) {
      if (!m->deleteKeyByIndex(ZEFDBKeyKind::Label, ZEFASNLabelString(ZEFString(storedCerts()[i++].label)))) {
        state.SkipWithError("nothing deleted");
      }
    }
    syncs.report();
    // The compaction at disconnect is not part of this figure.
  }
  setLimit(state, hashLimit(t.version, t.keyFile()));
  removeDatabase(base);
}

// One delete, then the disconnect that compacts the table (the file copied
// out and back through its kept copy, and sealed).
void BM_DeleteCompact(benchmark::State& state) {
  const Template& t = templateDB(version(state), records(state));
  const std::string base = workBase("compact");
  const ZEFASNLabelString label(ZEFString(storedCerts()[t.records / 2].label));
  SyncCount syncs(state);
  zefbench::SyncClock::running = false;
  for (auto _ : state) {
    state.PauseTiming();
    copyDatabase(t, base);
    std::unique_ptr<FileDBManager> m = connect(base, t.version);
    zefbench::SyncClock::running = true;
    state.ResumeTiming();
    m->deleteKeyByIndex(ZEFDBKeyKind::Label, label);
    m.reset();
    zefbench::SyncClock::running = false;
  }
  syncs.report();
  // Two seals: the delete's over n slots, the compaction's over n - 1.
  const double once = hashLimit(t.version, t.keyFile());
  setLimit(state, once + hashLimit(t.version, base + kSuffixes[0]));
  removeDatabase(base);
}

// The database password changed, and changed back on the next iteration.
void BM_PasswordChange(benchmark::State& state) {
  const Template& t = templateDB(version(state), records(state));
  const std::string base = workBase("password");
  copyDatabase(t, base);
  {
    std::unique_ptr<FileDBManager> m = connect(base, t.version);
    const ZEFPasswordEncryptor a = password(kPassword);
    const ZEFPasswordEncryptor b = password(kOtherPassword);
    bool atA = true;
    SyncCount syncs(state);
    for (auto _ : state) {
      m->setDBPassword(atA ? a : b, atA ? b : a, 0);
      atA = !atA;
    }
    syncs.report();
  }
  setLimit(state, hashLimit(t.version, t.keyFile()));
  removeDatabase(base);
}

void formats(benchmark::internal::Benchmark* b, const std::vector<int64_t>& sizes) {
  b->ArgsProduct({{3, 4, 6}, sizes})->ArgNames({"format", "records"});
}

const std::vector<int64_t> kConnectSizes = {100, 1000, 5000};
const std::vector<int64_t> kSizes = {1000, 5000};

// One line per benchmark (clang-format would space the arrows after a lambda).
// clang-format off
BENCHMARK(BM_Connect)->Apply([](auto* b) { formats(b, kConnectSizes); })->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Insert)->Apply([](auto* b) { formats(b, kConnectSizes); })->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Lookup, LookupBy::Label)->Apply([](auto* b) { formats(b, kSizes); })->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Lookup, LookupBy::RecordID)->Apply([](auto* b) { formats(b, kSizes); })->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Lookup, LookupBy::Subject)->Apply([](auto* b) { formats(b, kSizes); })->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Lookup, LookupBy::IssuerAndSerial)
    ->Apply([](auto* b) { formats(b, kSizes); })
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Iterate)->Apply([](auto* b) { formats(b, kSizes); })->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateInPlace)->Apply([](auto* b) { formats(b, kSizes); })->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateGrow)->Apply([](auto* b) { formats(b, kSizes); })->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Delete)->Apply([](auto* b) { formats(b, kSizes); })->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeleteCompact)->Apply([](auto* b) { formats(b, kSizes); })->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PasswordChange)->Apply([](auto* b) { formats(b, kSizes); })->Unit(benchmark::kMillisecond);
// clang-format on

// "BM_Lookup<LookupBy::Label>/format:3/records:1000/iterations:20" ->
// "Lookup Label/format:3/records:1000".
std::string shortName(std::string name) {
  if (name.rfind("BM_", 0) == 0) name.erase(0, 3);
  const size_t open = name.find("<LookupBy::");
  if (open != std::string::npos) {
    const size_t close = name.find('>', open);
    name = name.substr(0, open) + " " + name.substr(open + 11, close - open - 11) + name.substr(close + 1);
  }
  const size_t it = name.find("/iterations:");
  if (it != std::string::npos) name.erase(it);
  return name;
}

// Adds the ratios to each run's counters and prints, at the end, one table
// of every figure against its limit.
class LimitReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> withRatios = runs;
    for (Run& r : withRatios) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      const auto limit = r.counters.find("limit_s");
      if (limit == r.counters.end() || limit->second.value <= 0) continue;
      Row row;
      row.name = shortName(r.benchmark_name());
      row.seconds = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
      row.limit = limit->second.value;
      const auto sync = r.counters.find("sync_s");
      row.sync = sync == r.counters.end() ? 0 : sync->second.value;
      const auto decode = r.counters.find("limit_decode_s");
      row.limitDecode = decode == r.counters.end() ? 0 : decode->second.value;
      r.counters["ratio"] = row.seconds / row.limit;
      if (row.sync > 0) r.counters["ratio_nosync"] = (row.seconds - row.sync) / row.limit;
      keep(row);
    }
    ConsoleReporter::ReportRuns(withRatios);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nFigures against their limits (times per operation, ms; the best of the repetitions):\n\n");
    std::printf("| benchmark | time | sync | limit | ratio | ratio without sync | limit+decode | ratio to it |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const Row& r : rows_) {
      std::printf("| %s | %.4f | ", r.name.c_str(), r.seconds * 1e3);
      if (r.sync > 0) std::printf("%.4f", r.sync * 1e3);
      std::printf(" | %.4f | %.2f | ", r.limit * 1e3, r.seconds / r.limit);
      if (r.sync > 0) std::printf("%.2f", (r.seconds - r.sync) / r.limit);
      std::printf(" | ");
      if (r.limitDecode > 0)
        std::printf("%.4f | %.2f", r.limitDecode * 1e3, r.seconds / r.limitDecode);
      else
        std::printf(" | ");
      std::printf(" |\n");
    }
    (void)std::fflush(stdout);  // the report; nothing to do when it fails
  }

 private:
  struct Row {
    std::string name;
    double seconds = 0;
    double sync = 0;
    double limit = 0;
    double limitDecode = 0;
  };
  // With repetitions, the best of them: the figure and its limit each at
  // their least disturbed.
  void keep(const Row& row) {
    auto found = index_.find(row.name);
    if (found == index_.end()) {
      index_[row.name] = rows_.size();
      rows_.push_back(row);
      return;
    }
    Row& kept = rows_[found->second];
    if (row.seconds < kept.seconds) {
      kept.seconds = row.seconds;
      kept.sync = row.sync;
    }
    kept.limit = std::min(kept.limit, row.limit);
    if (row.limitDecode > 0) kept.limitDecode = std::min(kept.limitDecode, row.limitDecode);
  }

  std::vector<Row> rows_;
  std::map<std::string, size_t> index_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  LimitReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
