// The password database hash of a table file against its limit.
//
// A table of 1000 slots of 5000 random bytes lies on disk (page cache warm)
// in each format version. For each version the benchmark times:
//   Hash/v     computePasswordDatabaseHash over the file;
//   Digest/v   the same digest over the same bytes held in memory (version 3:
//              one MD5 per slot, XORed; versions 4 and 6: one keyed digest
//              over the header part and all slots);
//   Read       reading the slots from the page cache one call per slot
//              (positioning, then one read of 5000 bytes, into one buffer).
// After the runs it prints, per version, hash / (digest + read): 1.0 means
// the hash costs nothing beyond the digest and the reads it cannot avoid.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "filedbbinaryfile.h"
#include "filedbheader.h"
#include "filedbheaderv3.h"
#include "filedbheaderv4.h"
#include "filedbheaderv6.h"
#include "zef/zefcrypto.h"
#include "zef/zefpassword.h"

namespace {

constexpr uint32_t kSlots = 1000;
constexpr uint32_t kSlotSize = 5000;
const char kPassword[] = "benchmark password";

std::unique_ptr<FileDBHeader> newHeader(int v) {
  const ZEFAlgorithmFactory& f = ZEFAlgorithmFactory::getDefault();
  if (v == 3) return std::make_unique<FileDBHeaderV3>(f);
  if (v == 4) return std::make_unique<FileDBHeaderV4>(f);
  return std::make_unique<FileDBHeaderV6>(f);
}

std::unique_ptr<FileDBHeader> readHeader(int v, FileDBBinaryFile& file) {
  const ZEFAlgorithmFactory& f = ZEFAlgorithmFactory::getDefault();
  if (v == 3) return std::make_unique<FileDBHeaderV3>(f, file);
  if (v == 4) return std::make_unique<FileDBHeaderV4>(f, file);
  return std::make_unique<FileDBHeaderV6>(f, file);
}

// The three table files, made once and removed at exit.
class Tables {
 public:
  static Tables& get() {
    static Tables t;
    return t;
  }
  ~Tables() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& path(int v) const { return paths_.at(v); }
  const std::string& slots() const { return slots_; }
  const ZEFPasswordEncryptor& password() const { return password_; }

 private:
  Tables() : password_(kPassword, sizeof kPassword - 1) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zefbench.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) std::abort();
    dir_ = name.data();

    std::mt19937_64 random(42);  // NOLINT(cert-msc51-cpp): the same slots in every run
    slots_.resize(size_t(kSlots) * kSlotSize);
    for (char& c : slots_) c = static_cast<char>(random());

    for (int v : {3, 4, 6}) {
      const std::string p = dir_ + "/table-v" + std::to_string(v) + ".keydb";
      FileDBBinaryFile file;
      file.openNew(p);
      std::unique_ptr<FileDBHeader> h = newHeader(v);
      h->setFileType("X509KEY");
      h->setFixedRecordLength(kSlotSize);
      h->setPasswordHeaderHash(password_);
      h->setPasswordDatabaseHash(file, password_);
      h->persist(file);
      file.setPosition(h->getSize());
      file.write(ZEFString(slots_));
      h->setRecordsAllocated(kSlots);
      h->setPasswordHeaderHash(password_);
      h->setPasswordDatabaseHash(file, password_);  // also warms the page cache
      h->persist(file);
      paths_[v] = p;
    }
  }

  std::string dir_;
  std::map<int, std::string> paths_;
  std::string slots_;
  ZEFPasswordEncryptor password_;
};

void BM_Hash(benchmark::State& state) {
  const int v = static_cast<int>(state.range(0));
  Tables& t = Tables::get();
  FileDBBinaryFile file(t.path(v), 0);
  std::unique_ptr<FileDBHeader> h = readHeader(v, file);
  for (auto _ : state) {
    ZEFBuffer hash = h->computePasswordDatabaseHash(file, t.password());
    benchmark::DoNotOptimize(hash.getData());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kSlots * kSlotSize);
}

void BM_Digest(benchmark::State& state) {
  const int v = static_cast<int>(state.range(0));
  Tables& t = Tables::get();
  const ZEFAlgorithmFactory& f = ZEFAlgorithmFactory::getDefault();
  FileDBBinaryFile file(t.path(v), 0);
  std::unique_ptr<FileDBHeader> h = readHeader(v, file);
  const ZEFBuffer headerHash = h->getPasswordHeaderHash();
  const uint8_t* slots = reinterpret_cast<const uint8_t*>(t.slots().data());
  if (v == 3) {
    std::unique_ptr<ZEFDigest> d = f.makeMD5();
    for (auto _ : state) {
      d->reset();
      d->update(h->getBuffer(), 48);
      d->update(headerHash);
      d->update(t.password());
      ZEFBuffer running = d->finish();
      for (uint32_t i = 0; i < kSlots; ++i) {
        d->reset();
        d->update(slots + size_t(i) * kSlotSize, kSlotSize);
        d->update(t.password());
        const ZEFBuffer slot = d->finish();
        FileDBHeaderV3::xorMD5Hashes(running.getData(), slot.getData());
      }
      benchmark::DoNotOptimize(running.getData());
    }
  } else {
    for (auto _ : state) {
      std::unique_ptr<ZEFDigest> d = v == 4 ? f.makeKeyedDigest20(t.password()) : f.makeKeyedDigest48(t.password());
      d->update(h->getBuffer(), 48);
      d->update(headerHash);
      d->update(slots, size_t(kSlots) * kSlotSize);
      ZEFBuffer result = d->finish();
      benchmark::DoNotOptimize(result.getData());
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kSlots * kSlotSize);
}

void BM_Read(benchmark::State& state) {
  Tables& t = Tables::get();
  const int fd = ::open(t.path(4).c_str(), O_RDONLY);
  if (fd < 0) {
    state.SkipWithError("open");
    return;
  }
  std::vector<char> buffer(kSlotSize);
  for (auto _ : state) {
    for (uint32_t i = 0; i < kSlots; ++i) {
      ::lseek(fd, 88 + off_t(i) * kSlotSize, SEEK_SET);
      if (::read(fd, buffer.data(), kSlotSize) != static_cast<ssize_t>(kSlotSize)) {
        state.SkipWithError("short read");
        break;
      }
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  ::close(fd);
  state.SetBytesProcessed(int64_t(state.iterations()) * kSlots * kSlotSize);
}

BENCHMARK(BM_Hash)->Arg(3)->Arg(4)->Arg(6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Digest)->Arg(3)->Arg(4)->Arg(6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read)->Unit(benchmark::kMillisecond);

// Keeps the mean time of every run by name, and prints the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto read = times_.find("BM_Read");
    if (read == times_.end()) return;
    std::printf("\nhash / (raw digest + page-cache read), %u slots of %u bytes:\n", kSlots, kSlotSize);
    for (int v : {3, 4, 6}) {
      const auto hash = times_.find("BM_Hash/" + std::to_string(v));
      const auto digest = times_.find("BM_Digest/" + std::to_string(v));
      if (hash == times_.end() || digest == times_.end()) continue;
      std::printf("  version %d: hash %.3f ms, digest %.3f ms + read %.3f ms = %.3f ms, ratio %.3f\n", v, hash->second,
                  digest->second, read->second, digest->second + read->second,
                  hash->second / (digest->second + read->second));
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Tables::get();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
