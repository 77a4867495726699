// Helpers of the hardening tests: table files on disk through the storages
// or the manager, the content of a table as label -> record, and the three
// tables described by one traits type each.
#ifndef ZEF_TESTS_HARDENING_HARDENING_H
#define ZEF_TESTS_HARDENING_HARDENING_H

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "filedbcrlstorage.h"
#include "filedbkeypairstorage.h"
#include "filedbkeystorage.h"
#include "filedbmanager.h"
#include "filedbrecovery.h"
#include "testcerts.h"
#include "testsupport.h"
#include "zef/zef.h"

namespace zefhard {

inline ZEFPasswordEncryptor pw(const std::string& s = "hard secret") { return ZEFPasswordEncryptor(ZEFString(s)); }

inline std::unique_ptr<ZEFDBConnectInfo> fileInfo(const std::string& base, int connectType = ZEFDBConnectInfo::OpenV3,
                                                  const std::string& password = "hard secret",
                                                  int access = ZEFDBConnectInfo::ReadWrite) {
  return std::make_unique<ZEFDBConnectInfo::FILE>(ZEFString(base), pw(password), connectType, access,
                                                  ZEFString(".keydb"), ZEFString(".reqdb"), ZEFString(".crldb"));
}

// Runs f; the code of the ZEFException it throws, 0 when none.
template <class F>
long codeOf(F&& f) {
  try {
    f();
  } catch (const ZEFException& e) {
    return e.getError();
  }
  return 0;
}

// A record as the content compares it: its DER with the identifier zeroed
// (identifiers are the storage's business).
template <class Record>
std::string recordValue(const Record& r) {
  Record copy = r;
  copy.setRecordID(ZEFASNInteger(0));
  const ZEFBuffer der = copy.getDER();
  return std::string(reinterpret_cast<const char*>(der.getData()), der.getLength());
}

using Content = std::map<std::string, std::string>;  // label -> recordValue

template <class Record>
void addTo(Content& c, const Record& r) {
  c[r.getLabel().getValue().str()] = recordValue(r);
}

inline std::string describe(const Content& c) {
  std::string s = "{";
  for (const auto& kv : c) s += " " + kv.first;
  return s + " }";
}

struct KeyTable {
  using Storage = FileDBKeyStorage;
  using Record = ZEFASNKeyRecord;
  using Container = ZEFASNKeyRecordContainer;
  static constexpr const char* kName = "key";
  static constexpr const char* kSuffix = ".keydb";
  static constexpr bool kCanGrow = true;
  // Distinct records for distinct n; a large one does not fit 5000 bytes.
  static Record make(const std::string& label, uint64_t n, bool large = false) {
    return zeftest::keyRecord(label, 100000 + n, large ? 6500 : 0);
  }
};

struct KeyPairTable {
  using Storage = FileDBKeyPairStorage;
  using Record = ZEFASNKeyPairRecord;
  using Container = ZEFASNKeyPairRecordContainer;
  static constexpr const char* kName = "keypair";
  static constexpr const char* kSuffix = ".reqdb";
  static constexpr bool kCanGrow = false;
  static Record make(const std::string& label, uint64_t, bool = false) { return zeftest::keyPairRecord(label); }
};

struct CRLTable {
  using Storage = FileDBCRLStorage;
  using Record = ZEFASNCRLRecord;
  using Container = ZEFASNCRLRecordContainer;
  static constexpr const char* kName = "crl";
  static constexpr const char* kSuffix = ".crldb";
  static constexpr bool kCanGrow = false;
  static Record make(const std::string& label, uint64_t n, bool = false) {
    return zeftest::crlRecord(label, 100000 + n);
  }
};

// Every record of an open storage.
template <class T>
Content contentOf(typename T::Storage& s) {
  Content c;
  std::unique_ptr<typename T::Container> all(s.getRecordByIndex(MultiIndexKind{0}, ZEFASNInteger(0)));
  for (size_t i = 0; i < all->size(); ++i) addTo(c, (*all)[i]);
  return c;
}

// Disconnects on scope exit.
template <class T>
class Connection {
 public:
  explicit Connection(const std::string& base, const std::string& password = "hard secret")
      : s_(T::Storage::connectFile(*fileInfo(base, ZEFDBConnectInfo::OpenV3, password), ZEFString(base + T::kSuffix))) {
  }
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  typename T::Storage* operator->() const { return s_; }
  typename T::Storage& operator*() const { return *s_; }
  void close() {
    if (s_ != nullptr) T::Storage::disconnect(s_, false);
  }

 private:
  typename T::Storage* s_;
};

// Opens the table (repairing it when it does not open); its content. Fails
// the test when neither works.
template <class T>
Content reopen(const std::string& base, const std::string& password, bool* repaired = nullptr,
               std::string* report = nullptr) {
  const std::string table = base + T::kSuffix;
  Content c;
  if (codeOf([&] {
        Connection<T> s(base, password);
        c = contentOf<T>(*s);
      }) == 0)
    return c;
  std::string lines;
  FileDBRecovery recovery(ZEFString(table), pw(password), false, [&](const std::string& l) { lines += l + "\n"; });
  const long result = recovery.run();
  if (report != nullptr) *report = lines;
  if (repaired != nullptr) *repaired = true;
  if (result != 0) throw std::runtime_error("not repaired (" + std::to_string(result) + "): " + lines);
  Connection<T> s(base, password);
  return contentOf<T>(*s);
}

}  // namespace zefhard

#endif  // ZEF_TESTS_HARDENING_HARDENING_H
