// What the benchmark programs share: a scratch directory, certificates made
// in-process, a clock for the time spent flushing files, and the timing of
// the physical limits a figure is set against.
//
// Certificates: an EC P-256 test CA signs every certificate; each serial
// gives another certificate (signature, tbsCertificate, issuer-and-serial),
// and the subject is CN=<cn>, O=Zef Bench.
//
// Flush clock: a program that includes syncclock.h (exactly one source file
// of it) routes fsync and fdatasync through a wrapper that adds up, while
// zefbench::SyncClock::running is set, the calls and the nanoseconds spent
// in them. Every durable commit of the plug-in flushes with fsync, so a
// benchmark can report the flush apart from the rest of a change.
#ifndef ZEF_BENCH_BENCHSUPPORT_H
#define ZEF_BENCH_BENCHSUPPORT_H

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zefbench {

// The decimal number text is, whole; fallback for a null, empty or other text.
inline long numberOr(const char* text, long fallback) {
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  return *end != '\0' || errno != 0 ? fallback : v;
}

// A new directory under $ZEF_BENCH_DIR, else $TMPDIR, else /tmp; removed
// with everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("ZEF_BENCH_DIR");
    if (base == nullptr || *base == '\0') base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zefbench.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
    path_ = name.data();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// --- Certificates ---

inline EVP_PKEY* benchCAKey() {
  static EVP_PKEY* key = [] {
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (k == nullptr) throw std::runtime_error("key generation failed");
    return k;
  }();
  return key;
}

inline X509_NAME* benchName(const std::string& cn) {
  X509_NAME* n = X509_NAME_new();
  X509_NAME_add_entry_by_txt(n, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Zef Bench"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return n;
}

// DER of a certificate for CN=<cn>; extraBytes lengthen it by a comment
// extension of that size.
inline std::string certificateDER(uint64_t serial, const std::string& cn, size_t extraBytes = 0) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), serial);
  X509_NAME* issuer = benchName("Zef Bench CA");
  X509_NAME* subject = benchName(cn);
  X509_set_issuer_name(x, issuer);
  X509_set_subject_name(x, subject);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 365L * 24 * 3600);
  X509_set_pubkey(x, benchCAKey());
  if (extraBytes > 0) {
    const std::string comment(extraBytes, 'x');
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_netscape_comment, comment.c_str());
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, benchCAKey(), EVP_sha256());
  unsigned char* out = nullptr;
  const int len = i2d_X509(x, &out);
  X509_NAME_free(issuer);
  X509_NAME_free(subject);
  X509_free(x);
  if (len <= 0) throw std::runtime_error("DER encoding failed");
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(len));
  OPENSSL_free(out);
  return der;
}

// One certificate of a benchmark data set, with the label it is stored under.
struct BenchCert {
  std::string label;
  std::string der;
};

// n certificates labelled "<prefix><i>" (CN the same), serials from firstSerial.
inline std::vector<BenchCert> makeCerts(size_t n, const std::string& prefix, uint64_t firstSerial,
                                        size_t extraBytes = 0) {
  std::vector<BenchCert> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const std::string label = prefix + std::to_string(i);
    out.push_back({label, certificateDER(firstSerial + i, label, extraBytes)});
  }
  return out;
}

// --- Flush clock ---

struct SyncClock {
  static inline std::atomic<bool> running{false};
  static inline std::atomic<uint64_t> calls{0};
  static inline std::atomic<uint64_t> nanoseconds{0};
};

// Calls and time in flushes between construction and read().
class SyncWindow {
 public:
  SyncWindow() : calls_(SyncClock::calls.load()), ns_(SyncClock::nanoseconds.load()) {}
  uint64_t calls() const { return SyncClock::calls.load() - calls_; }
  double seconds() const { return double(SyncClock::nanoseconds.load() - ns_) * 1e-9; }

 private:
  uint64_t calls_;
  uint64_t ns_;
};

// --- Limits ---

// Wall time of one call of fn at its best: one call to warm up, then five
// batches of calls, each of at least minSeconds and two calls; the lowest
// batch mean. A limit is what the machine can do, so the least disturbed
// batch is taken (the figures set against it are taken the same way across
// repetitions).
inline double bestSeconds(const std::function<void()>& fn, double minSeconds = 0.03) {
  using Clock = std::chrono::steady_clock;
  fn();
  double best = 0;
  for (int batch = 0; batch < 5; ++batch) {
    int count = 0;
    const Clock::time_point start = Clock::now();
    double elapsed = 0;
    do {
      fn();
      ++count;
      elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < minSeconds || count < 2);
    const double mean = elapsed / count;
    if (batch == 0 || mean < best) best = mean;
  }
  return best;
}

// Reads n slots of length bytes from the page cache, one pread per slot, into
// one buffer: the least a pass over a table file can cost in reading.
inline double readSlotsSeconds(const std::string& path, uint64_t headerSize, uint32_t length, uint32_t n) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) throw std::runtime_error("open " + path);
  std::vector<char> buffer(length);
  const double s = bestSeconds([&] {
    for (uint32_t i = 0; i < n; ++i) {
      if (::pread(fd, buffer.data(), length, off_t(headerSize + uint64_t(i) * length)) != ssize_t(length)) {
        throw std::runtime_error("short read " + path);
      }
    }
  });
  ::close(fd);
  return s;
}

}  // namespace zefbench

#endif  // ZEF_BENCH_BENCHSUPPORT_H
