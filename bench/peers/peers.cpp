// Our key database against two peer certificate stores, on the same
// generated certificates and the same workloads, in one run:
//   store 0  ours: a FILE database of format 6 (the tool's default), key table;
//   store 1  NSS's SQLite certificate database (sql:), through its C API;
//   store 2  a PKCS #12 keystore held in memory and rewritten on every change
//            (PKCS12_create with OpenSSL's defaults, written to a temporary
//            file, fsync, rename over the keystore).
// Workloads (N certificates, $ZEF_PEERS_N, default 1000):
//   Insert         N inserts into an empty store, each durable (commit and
//                  flush); the figure is the mean of one insert while the
//                  store grows from 0 to N;
//   LookupName     one certificate by its label (NSS: nickname; PKCS #12:
//                  friendly name);
//   LookupSubject  one certificate by its subject name;
//   List           every certificate;
//   Reopen         close, open again and answer one lookup by name;
//   Delete         one delete, durable;
//   Close          closing after the deletes (ours compacts the table).
// The time spent in fsync and fdatasync is measured apart (syncclock.h); at
// the end one table gives each store's figures and their ratio to ours.
#include <benchmark/benchmark.h>
#include <cert.h>
#include <certdb.h>
#include <fcntl.h>
#include <nss.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <pk11pub.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "benchsupport.h"
#include "filedbmanager.h"
#include "syncclock.h"
#include "zef/zefasn.h"
#include "zef/zefconnectinfo.h"
#include "zef/zefdbmanager.h"
#include "zef/zefpassword.h"

namespace {

using zefbench::BenchCert;

// PKCS #12 calls take this as a C string; OurStore passes a length and leaves out the closing zero
// byte, so 18 of the array's 19 bytes.
const char kPassword[] = "benchmark password";
// BM_Delete runs exactly this many iterations, and certCount() demands at least twice as many
// certificates, so its step between deletes is never below 2.
constexpr int kDeletes = 50;

// Values under 100 are not raised to 100 but replaced by the default: 99 gives 1000, while 100
// gives 100. The registration of BM_Insert calls this during static initialisation, so the
// variable must be set before the program starts.
size_t certCount() {
  const long v = zefbench::numberOr(std::getenv("ZEF_PEERS_N"), 0);
  return v >= 2L * kDeletes ? size_t(v) : 1000;
}

zefbench::TempDir& scratch() {
  static zefbench::TempDir dir;
  return dir;
}

struct Cert {
  std::string label;
  std::string der;
  std::string subject;  // DER of the subject name
};

// Built on the first call and shared by every store, so all of them get identical bytes. The
// subject is re-encoded from the parsed certificate, and that encoding is the search key for each
// store's findBySubject().
const std::vector<Cert>& certs() {
  static const std::vector<Cert> all = [] {
    std::vector<Cert> out;
    for (BenchCert& c : zefbench::makeCerts(certCount(), "cert-", 1)) {
      // d2i_X509 moves the pointer it is given past what it read, hence a separate variable.
      const unsigned char* p = reinterpret_cast<const unsigned char*>(c.der.data());
      X509* x = d2i_X509(nullptr, &p, long(c.der.size()));
      unsigned char* name = nullptr;
      // With a null output pointer OpenSSL allocates the buffer, which is copied into the string
      // and then released with OPENSSL_free. The name belongs to x, so it has to be encoded before
      // X509_free.
      const int len = i2d_X509_NAME(X509_get_subject_name(x), &name);
      out.push_back({c.label, c.der, std::string(reinterpret_cast<char*>(name), size_t(len))});
      OPENSSL_free(name);
      X509_free(x);
    }
    return out;
  }();
  return all;
}

// The common face of the three stores, so that one benchmark body serves them all. A store is
// created once and is then open; after that close() and open() alternate. Failures in creating,
// opening or inserting are thrown where a store detects them, while a missing certificate is an
// ordinary false from the find and remove calls.
class Store {
 public:
  virtual ~Store() = default;
  virtual void create() = 0;  // an empty store, open
  virtual void open() = 0;
  virtual void close() = 0;
  virtual void insert(const Cert& c) = 0;
  virtual bool findByName(const Cert& c) = 0;
  virtual bool findBySubject(const Cert& c) = 0;
  virtual size_t list() = 0;
  virtual bool remove(const Cert& c) = 0;
};

// --- Ours ---

class OurStore : public Store {
 public:
  void create() override { connect(ZEFDBConnectInfo::CreateV4); }
  void open() override { connect(ZEFDBConnectInfo::OpenV3); }
  // Destroying the manager is what closes the database, so its destructor is the work that
  // BM_Close times.
  void close() override { db_.reset(); }
  void insert(const Cert& c) override {
    ZEFASNKeyRecord r;
    r.setLabel(ZEFASNLabelString(ZEFString(c.label)));
    ZEFASNCertificate cert;
    ZEFASNUtility::setDEREncoding(cert, reinterpret_cast<const uint8_t*>(c.der.data()), c.der.size());
    r.setCertificate(cert);
    db_->insertKey(r);
  }
  bool findByName(const Cert& c) override {
    // The caller owns the returned record. A null pointer is taken as "no such label".
    std::unique_ptr<ZEFASNKeyRecord> r(db_->getKeyByIndex(ZEFDBKeyKind::Label, ZEFASNLabelString(ZEFString(c.label))));
    return r != nullptr;
  }
  bool findBySubject(const Cert& c) override {
    ZEFASNX500Name name;
    ZEFASNUtility::setDEREncoding(name, reinterpret_cast<const uint8_t*>(c.subject.data()), c.subject.size());
    // A subject can belong to several records, so this lookup yields a container, and "not found"
    // shows as an empty one instead of a null pointer.
    std::unique_ptr<ZEFASNKeyRecordContainer> found(db_->getKeyByIndex(ZEFDBKeyKind::SubjectName, name));
    return !found->empty();
  }
  size_t list() override {
    // The iterator holds the position and each record is owned for one turn of the loop only; the
    // first null record ends the count.
    std::unique_ptr<ZEFDBIterator> it(db_->getKeyIterator());
    size_t n = 0;
    while (std::unique_ptr<ZEFASNKeyRecord> r{db_->getKeyNextRecord(*it)}) ++n;
    return n;
  }
  bool remove(const Cert& c) override {
    return db_->deleteKeyByIndex(ZEFDBKeyKind::Label, ZEFASNLabelString(ZEFString(c.label)));
  }

 private:
  // Creating and opening differ only in the connection type; path, password and suffixes must be
  // the same in both, or open() would not find what create() made.
  void connect(int type) {
    ZEFDBConnectInfo::FILE info(
        ZEFConstString(scratch().path() + "/ours"), ZEFPasswordEncryptor(kPassword, sizeof kPassword - 1), type,
        ZEFDBConnectInfo::ReadWrite, ZEFConstString(".keydb"), ZEFConstString(".reqdb"), ZEFConstString(".crldb"));
    // Has to be set before the manager is constructed from info.
    info.setVersion6Requested(true);
    // The new manager is constructed before the assignment destroys an old one, so callers close
    // first to avoid two managers on the same files.
    db_ = std::make_unique<FileDBManager>(info);
  }
  std::unique_ptr<FileDBManager> db_;
};

// --- NSS ---

SECItem item(const std::string& bytes) {
  // The item borrows the string's bytes and owns nothing: the string must outlive it, and it must
  // not be freed through NSS. The const_cast is there because SECItem has no const form; the calls
  // made here only read from it.
  SECItem i;
  i.type = siBuffer;
  i.data = reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data()));
  i.len = static_cast<unsigned int>(bytes.size());
  return i;
}

class NSSStore : public Store {
 public:
  void create() override {
    // NSS creates its database files but not the directory that holds them.
    std::filesystem::create_directories(dir());
    open();
    // A new database still lacks a user PIN and reports so. The PIN is stored in the database, so
    // open() has no need of this step later.
    if (PK11_NeedUserInit(slot_)) PK11_InitPin(slot_, nullptr, "");
  }
  void open() override {
    // The "sql:" prefix selects the SQLite format of the database.
    if (NSS_InitReadWrite(("sql:" + dir()).c_str()) != SECSuccess) throw std::runtime_error("NSS_InitReadWrite");
    slot_ = PK11_GetInternalKeySlot();
  }
  void close() override {
    // The slot is a counted reference, and NSS_Shutdown reports failure while references are still
    // held, so it goes first. For the same reason every certificate found in this class is
    // destroyed at once.
    PK11_FreeSlot(slot_);
    slot_ = nullptr;
    if (NSS_Shutdown() != SECSuccess) throw std::runtime_error("NSS_Shutdown");
  }
  void insert(const Cert& c) override {
    SECItem der = item(c.der);
    // The invalid handle says that no private key goes with the certificate.
    if (PK11_ImportDERCert(slot_, &der, CK_INVALID_HANDLE, const_cast<char*>(c.label.c_str()), PR_FALSE) !=
        SECSuccess) {
      throw std::runtime_error("PK11_ImportDERCert " + c.label);
    }
  }
  bool findByName(const Cert& c) override { return release(PK11_FindCertFromNickname(c.label.c_str(), nullptr)); }
  bool findBySubject(const Cert& c) override {
    SECItem name = item(c.subject);
    return release(CERT_FindCertByName(CERT_GetDefaultCertDB(), &name));
  }
  size_t list() override {
    CERTCertList* all = PK11_ListCerts(PK11CertListAll, nullptr);
    size_t n = 0;
    // The list is circular around its head, so the end is recognised by comparing with the list
    // and not by a null node.
    for (CERTCertListNode* node = CERT_LIST_HEAD(all); !CERT_LIST_END(node, all); node = CERT_LIST_NEXT(node)) ++n;
    CERT_DestroyCertList(all);
    return n;
  }
  bool remove(const Cert& c) override {
    CERTCertificate* cert = PK11_FindCertFromNickname(c.label.c_str(), nullptr);
    if (cert == nullptr) return false;
    const bool ok = SEC_DeletePermCertificate(cert) == SECSuccess;
    // Deleting from the database does not give back the reference obtained by the lookup, so it is
    // released whether or not the delete succeeded.
    CERT_DestroyCertificate(cert);
    return ok;
  }

 private:
  static std::string dir() { return scratch().path() + "/nss"; }
  // Turns a lookup result into a yes or no and drops the reference, which would otherwise make
  // NSS_Shutdown fail in close().
  static bool release(CERTCertificate* c) {
    if (c == nullptr) return false;
    CERT_DestroyCertificate(c);
    return true;
  }
  PK11SlotInfo* slot_ = nullptr;
};

// --- PKCS #12 ---

class PKCS12Store : public Store {
 public:
  ~PKCS12Store() override { clear(); }
  void create() override { clear(); }
  void open() override {
    // Drops what is in memory first, so that reopening does not add the file's certificates to the
    // old ones.
    clear();
    std::FILE* f = std::fopen(path().c_str(), "rb");
    if (f == nullptr) throw std::runtime_error("open " + path());
    PKCS12* p12 = d2i_PKCS12_fp(f, nullptr);
    (void)std::fclose(f);  // read only: a failed close loses nothing
    STACK_OF(X509)* ca = nullptr;
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    // save() stores neither a key nor a certificate of its own, so everything comes back in ca.
    // The friendly names return as X509 aliases, from which add() rebuilds the name index.
    if (p12 == nullptr || PKCS12_parse(p12, kPassword, &key, &cert, &ca) != 1) throw std::runtime_error("PKCS12_parse");
    PKCS12_free(p12);
    EVP_PKEY_free(key);
    X509_free(cert);
    // Ownership of each certificate passes to certs_, so afterwards only the stack itself is
    // freed, not its elements. For an absent stack sk_X509_num gives -1 and the loop does not run.
    for (int i = 0; i < sk_X509_num(ca); ++i) add(sk_X509_value(ca, i));
    sk_X509_free(ca);
  }
  void close() override { clear(); }
  void insert(const Cert& c) override {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(c.der.data());
    X509* x = d2i_X509(nullptr, &p, long(c.der.size()));
    // The alias must be set before add(), which indexes by it. PKCS12_create also writes it out as
    // the friendly name, so the label survives a reopening.
    X509_alias_set1(x, reinterpret_cast<const unsigned char*>(c.label.data()), int(c.label.size()));
    add(x);
    save();
  }
  // Both lookups ask only the in-memory indexes and never touch the file; its decryption is paid
  // for in open().
  bool findByName(const Cert& c) override { return byName_.count(c.label) != 0; }
  bool findBySubject(const Cert& c) override { return bySubject_.count(c.subject) != 0; }
  size_t list() override {
    size_t n = 0;
    for (X509* x : certs_) n += x != nullptr;
    return n;
  }
  bool remove(const Cert& c) override {
    auto found = byName_.find(c.label);
    if (found == byName_.end()) return false;
    // Copied out because erasing the map entry invalidates the iterator.
    const size_t i = found->second;
    bySubject_.erase(c.subject);
    byName_.erase(found);
    X509_free(certs_[i]);
    // The slot is emptied, not removed: the maps hold positions, and erasing element 3 would shift
    // the certificate at 4 to 3 while its entries still said 4.
    certs_[i] = nullptr;
    save();
    return true;
  }

 private:
  static std::string path() { return scratch().path() + "/store.p12"; }

  // Takes ownership of x. The size before push_back is the position x is about to get, so both
  // entries are written first. If a label or subject repeats, its entry points to the newest
  // certificate.
  void add(X509* x) {
    int len = 0;
    const unsigned char* alias = X509_alias_get0(x, &len);
    byName_[std::string(reinterpret_cast<const char*>(alias), size_t(len))] = certs_.size();
    unsigned char* name = nullptr;
    const int n = i2d_X509_NAME(X509_get_subject_name(x), &name);
    bySubject_[std::string(reinterpret_cast<char*>(name), size_t(n))] = certs_.size();
    OPENSSL_free(name);
    certs_.push_back(x);
  }

  void clear() {
    // X509_free accepts null, so the slots of deleted certificates need no test.
    for (X509* x : certs_) X509_free(x);
    certs_.clear();
    byName_.clear();
    bySubject_.clear();
  }

  // The whole keystore anew: encoded, written beside, flushed, renamed over.
  void save() {
    // The stack only borrows the pointers. sk_X509_free releases the stack alone, and the
    // certificates stay with certs_.
    STACK_OF(X509)* sk = sk_X509_new_null();
    for (X509* x : certs_) {
      if (x != nullptr) sk_X509_push(sk, x);
    }
    // With no key and no main certificate, all of them go in as additional certificates; the zeros
    // choose OpenSSL's default algorithms and iteration counts.
    PKCS12* p12 = PKCS12_create(kPassword, nullptr, nullptr, nullptr, sk, 0, 0, 0, 0, 0);
    sk_X509_free(sk);
    if (p12 == nullptr) throw std::runtime_error("PKCS12_create");
    unsigned char* der = nullptr;
    const int len = i2d_PKCS12(p12, &der);
    PKCS12_free(p12);
    if (len <= 0) throw std::runtime_error("i2d_PKCS12");
    // In the same directory as the keystore, because rename replaces a file in one step only
    // within one file system.
    const std::string tmp = path() + ".new";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A short write counts as a failure. The flush comes before the rename so that the keystore's
    // name never passes to contents that were not yet flushed. The leading :: reaches the system
    // calls past this class's own open() and close().
    const bool ok = fd >= 0 && ::write(fd, der, size_t(len)) == len && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    OPENSSL_free(der);
    if (!ok || std::rename(tmp.c_str(), path().c_str()) != 0) throw std::runtime_error("write " + tmp);
  }

  std::vector<X509*> certs_;  // null where deleted
  // Both maps lead to positions in certs_ and must change together with it; see add(), remove()
  // and clear().
  std::map<std::string, size_t> byName_;
  std::map<std::string, size_t> bySubject_;
};

// --- The stores of the run ---

const char* const kStoreNames[] = {"ours (format 6)", "NSS sql:", "PKCS #12"};
// The store number is a benchmark argument and indexes kStoreNames, filled and the array in
// store(), so a new store must take the same place in each.
constexpr int kStores = 3;

Store& store(int i) {
  static OurStore ours;
  static NSSStore nss;
  static PKCS12Store p12;
  Store* all[] = {&ours, &nss, &p12};
  return *all[i];
}

// True once a store holds all certificates and is open. It stays true after BM_Delete, so it
// records that the filling was done, not that the store is still complete.
bool filled[kStores] = {};

// Fills a store outside any timing, for a benchmark run on its own.
Store& filledStore(int i) {
  Store& s = store(i);
  // After BM_Insert the store is used as it stands. Only when that benchmark was filtered out, or
  // did not finish, is the store created and filled here.
  if (!filled[i]) {
    s.create();
    for (const Cert& c : certs()) s.insert(c);
    filled[i] = true;
  }
  return s;
}

// Counts flushes from construction to destruction. report() turns the totals into figures per
// iteration, so it must follow the timed loop: 2000 calls over 1000 inserts give a "syncs" of 2.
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

int storeOf(const benchmark::State& s) { return static_cast<int>(s.range(0)); }

void BM_Insert(benchmark::State& state) {
  const int i = storeOf(state);
  Store& s = store(i);
  // The figure is defined for a store growing from empty, so a second run in the same process is
  // refused and not measured on a full store.
  if (filled[i]) {
    state.SkipWithError("store already filled");
    return;
  }
  s.create();
  size_t n = 0;
  SyncCount syncs(state);
  // The index needs no bound because the registration fixes the iterations at certCount(), the
  // number of certificates.
  for (auto _ : state) s.insert(certs()[n++]);
  syncs.report();
  filled[i] = n == certs().size();
}

void BM_LookupName(benchmark::State& state) {
  Store& s = filledStore(storeOf(state));
  size_t i = 0;
  for (auto _ : state) {
    if (!s.findByName(certs()[i])) state.SkipWithError("not found by name");
    // Jumps about so that neighbouring certificates are not asked for in turn: with 1000 of them
    // the order is 0, 919, 838, 757. As 7919 is prime, every index is reached unless the count is
    // a multiple of it.
    i = (i + 7919) % certs().size();
  }
}

void BM_LookupSubject(benchmark::State& state) {
  Store& s = filledStore(storeOf(state));
  size_t i = 0;
  for (auto _ : state) {
    if (!s.findBySubject(certs()[i])) state.SkipWithError("not found by subject");
    i = (i + 7919) % certs().size();
  }
}

void BM_List(benchmark::State& state) {
  Store& s = filledStore(storeOf(state));
  for (auto _ : state) {
    // An exact comparison, so this has to run before BM_Delete.
    if (s.list() != certs().size()) state.SkipWithError("listing misses certificates");
  }
}

void BM_Reopen(benchmark::State& state) {
  Store& s = filledStore(storeOf(state));
  for (auto _ : state) {
    s.close();
    s.open();
    // The lookup is part of the timing, so a store that defers reading until the first query gains
    // nothing by it.
    if (!s.findByName(certs()[certs().size() / 2])) state.SkipWithError("not found after reopening");
  }
}

void BM_Delete(benchmark::State& state) {
  Store& s = filledStore(storeOf(state));
  size_t i = 0;
  SyncCount syncs(state);
  for (auto _ : state) {
    if (!s.remove(certs()[i])) state.SkipWithError("nothing deleted");
    // Spreads the deletes over the whole store: with 1000 certificates the step is 20 and the
    // indexes are 0, 20, up to 980. No index repeats, so every delete should find its certificate.
    i += certs().size() / kDeletes;
  }
  syncs.report();
}

void BM_Close(benchmark::State& state) {
  Store& s = filledStore(storeOf(state));
  SyncCount syncs(state);
  for (auto _ : state) {
    s.close();
    state.PauseTiming();
    // Reopening is kept out of both the time and the flush count. It is needed because main()
    // closes every filled store once more at the end.
    zefbench::SyncClock::running = false;
    s.open();
    zefbench::SyncClock::running = true;
    state.ResumeTiming();
  }
  syncs.report();
}

// The argument name puts "/store:1" into the benchmark's name, which PeerReporter searches for.
void stores(benchmark::internal::Benchmark* b) { b->DenseRange(0, kStores - 1)->ArgName("store"); }

// Benchmarks run in the order of registration, and each goes through all stores before the next
// begins. Insert must come first, as it needs empty stores; Delete and Close come last, as the
// others expect every certificate.
BENCHMARK(BM_Insert)->Apply(stores)->Iterations(int64_t(certCount()))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookupName)->Apply(stores)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LookupSubject)->Apply(stores)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_List)->Apply(stores)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reopen)->Apply(stores)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Delete)->Apply(stores)->Iterations(kDeletes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Close)->Apply(stores)->Iterations(1)->Unit(benchmark::kMillisecond);

// Prints, after the runs, one table: each workload's time per operation in
// every store and the peers' ratio to ours.
class PeerReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // Aggregates such as means over repetitions are passed over, and so are runs ended by
      // SkipWithError. With repetitions the last one stands.
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      const std::string name = r.benchmark_name();
      const size_t at = name.find("/store:");
      if (at == std::string::npos) continue;
      // For "BM_Insert/store:1/iterations:1000" the mark is at 9, the number after its 7
      // characters is 1, and the workload becomes "Insert".
      const int i = static_cast<int>(std::strtol(name.c_str() + at + 7, nullptr, 10));  // up to the next '/'
      if (i < 0 || i >= kStores) continue;
      std::string workload = name.substr(0, at);
      if (workload.rfind("BM_", 0) == 0) workload = workload.substr(3);
      // The map sorts by name, so the order of first appearance is kept apart for the tables.
      if (figures_.count(workload) == 0) order_.push_back(workload);
      Figure& f = figures_[workload][i];
      // The reported time is in the benchmark's own unit. Dividing by the multiplier gives seconds
      // for all: 2.5 ms / 1000 = 0.0025 s.
      f.seconds = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
      const auto sync = r.counters.find("sync_s");
      const auto calls = r.counters.find("syncs");
      if (sync != r.counters.end()) f.sync = sync->second.value;
      if (calls != r.counters.end()) f.syncs = calls->second.value;
      f.present = true;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nPeer stores, %zu certificates (times per operation, ms; ratio = peer / ours):\n\n", certCount());
    std::printf("| workload | %s | %s | %s | %s / ours | %s / ours |\n", kStoreNames[0], kStoreNames[1], kStoreNames[2],
                kStoreNames[1], kStoreNames[2]);
    std::printf("|---|---:|---:|---:|---:|---:|\n");
    for (const std::string& w : order_) {
      const auto& f = figures_[w];
      std::printf("| %s", w.c_str());
      for (int i = 0; i < kStores; ++i) {
        if (f.count(i))
          std::printf(" | %.4f", f.at(i).seconds * 1e3);
        else
          std::printf(" | -");
      }
      for (int i = 1; i < kStores; ++i) {
        // A ratio needs both figures and a nonzero divisor; 6 ms against our 2 ms prints 3.00.
        // Filtered or failed runs show a dash.
        if (f.count(0) && f.count(i) && f.at(0).seconds > 0)
          std::printf(" | %.2f", f.at(i).seconds / f.at(0).seconds);
        else
          std::printf(" | -");
      }
      std::printf(" |\n");
    }
    std::printf("\nFlushes (fsync + fdatasync) per operation: calls, ms\n\n");
    std::printf("| workload | %s | %s | %s |\n", kStoreNames[0], kStoreNames[1], kStoreNames[2]);
    std::printf("|---|---:|---:|---:|\n");
    for (const std::string& w : order_) {
      const auto& f = figures_[w];
      bool any = false;
      // Workloads that do not use SyncCount keep zeros in all stores and are left out of this
      // table.
      for (const auto& e : f) any = any || e.second.syncs > 0;
      if (!any) continue;
      std::printf("| %s", w.c_str());
      for (int i = 0; i < kStores; ++i) {
        if (f.count(i))
          std::printf(" | %.1f, %.4f", f.at(i).syncs, f.at(i).sync * 1e3);
        else
          std::printf(" | -");
      }
      std::printf(" |\n");
    }
    (void)std::fflush(stdout);  // the report; nothing to do when it fails
  }

 private:
  struct Figure {
    double seconds = 0;
    double sync = 0;
    double syncs = 0;
    bool present = false;
  };
  std::vector<std::string> order_;
  std::map<std::string, std::map<int, Figure>> figures_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Generates the certificates now, so that the first benchmark to need them does not pay for it.
  certs();
  PeerReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (int i = 0; i < kStores; ++i) {
    // The stores are static and outlive main(), but the scratch directory's object is created
    // after them and so destroyed before them. Closing here happens while the directory is still
    // in place.
    if (filled[i]) store(i).close();
  }
  return 0;
}
