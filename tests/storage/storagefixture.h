// Shared fixture of the storage tests: tables on disk or in a string image,
// opened through the storages' own static operations, and a crafter that
// writes table files slot by slot (for identifiers, versions and damage that
// the storages themselves never write).
#ifndef ZEF_TESTS_STORAGE_STORAGEFIXTURE_H
#define ZEF_TESTS_STORAGE_STORAGEFIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "filedbcrlstorage.h"
#include "filedbkeypairstorage.h"
#include "filedbkeystorage.h"
#include "testcerts.h"
#include "testsupport.h"
#include "zef/zef.h"

namespace zeftest {

inline ZEFPasswordEncryptor pw(const std::string& s = "secret") { return ZEFPasswordEncryptor(ZEFString(s)); }

// A FILE description for a table file (the storages read only the kind,
// password, connect type, access mode, factory and version-6 request).
inline std::unique_ptr<ZEFDBConnectInfo> fileInfo(const std::string& base, int connectType = 1, int access = 1,
                                                  const std::string& password = "secret", bool v6 = false) {
  auto d = std::make_unique<ZEFDBConnectInfo::FILE>(ZEFString(base), pw(password), connectType, access,
                                                    ZEFString(".keydb"), ZEFString(".reqdb"), ZEFString(".crldb"));
  d->setVersion6Requested(v6);
  return d;
}

inline std::unique_ptr<ZEFDBConnectInfo> stringInfo(ZEFString& image, int connectType = 1, int access = 1,
                                                    const std::string& password = "secret", bool v6 = false) {
  auto d = std::make_unique<ZEFDBConnectInfo::STRING>(ZEFString("image"), image, pw(password), connectType, access);
  d->setVersion6Requested(v6);
  return d;
}

// Disconnects on scope exit.
template <class Storage>
struct Held {
  Storage* s = nullptr;
  Held() = default;
  explicit Held(Storage* p) : s(p) {}
  Held(Held&& o) noexcept : s(o.s) { o.s = nullptr; }
  Held& operator=(Held&& o) noexcept {
    reset();
    s = o.s;
    o.s = nullptr;
    return *this;
  }
  ~Held() { reset(); }
  void reset() {
    if (s != nullptr) Storage::disconnect(s, false);
  }
  Storage* operator->() const { return s; }
  Storage& operator*() const { return *s; }
};

template <class Storage>
Held<Storage> connect(const ZEFDBConnectInfo& d, const std::string& path) {
  return Held<Storage>(Storage::connectFile(d, ZEFString(path)));
}

// Runs f and returns the code of the ZEFException it throws (0 when none).
template <class F>
long codeOf(F&& f) {
  try {
    f();
  } catch (const ZEFException& e) {
    return e.getError();
  }
  return 0;
}

inline uint32_t be32(const std::string& bytes, size_t offset) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + offset);
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Collects the trace lines written while it lives.
class TraceCapture {
 public:
  TraceCapture();
  ~TraceCapture();
  std::string text() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A slot crafted from a record's fields, with the identifiers and flag given.
struct CraftedSlot {
  std::string bytes;  // the encoded fields (padded to the record length when written)
};
CraftedSlot keySlot(const ZEFASNKeyRecord& r, uint32_t slotID, uint32_t embeddedID, uint32_t flag = 1);
CraftedSlot crlSlot(const ZEFASNCRLRecord& r, uint32_t slotID, uint32_t flag = 1);

// Writes a table file: the header of the version (3, 4 or 6) with the type,
// minor version and record length, the slots (each padded to the length, a
// tail appended after the fields when given), and both hashes.
void craftTable(const std::string& path, int version, const char type[8], uint8_t minor,
                const std::vector<CraftedSlot>& slots, uint32_t recordLength = 5000,
                const std::string& password = "secret", const std::string& tail = "");

}  // namespace zeftest

#endif  // ZEF_TESTS_STORAGE_STORAGEFIXTURE_H
