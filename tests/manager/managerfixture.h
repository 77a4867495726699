// A database in a temporary directory and the helpers the manager tests share.
#ifndef ZEF_TESTS_MANAGER_MANAGERFIXTURE_H
#define ZEF_TESTS_MANAGER_MANAGERFIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "filedbmanager.h"
#include "filedbstorage.h"
#include "testcerts.h"
#include "testsupport.h"
#include "zef/zefconnectinfo.h"
#include "zef/zefexception.h"
#include "zef/zefpassword.h"

namespace zefmgr {

inline ZEFPasswordEncryptor password(const char* text) { return ZEFPasswordEncryptor(ZEFString(text)); }

// Runs f and expects a ZEFDBException with the code (and the message, when
// one is given).
template <class F>
void expectDBError(long code, F&& f, const char* message = nullptr) {
  try {
    f();
    // This is a non-fatal failure, so the caller's test goes on. An exception of another type is
    // not caught here and reaches the test framework.
    ADD_FAILURE() << "no exception; expected " << code;
  } catch (const ZEFDBException& e) {
    EXPECT_EQ(e.getError(), code) << e.what();
    // A null message skips the check. Any other text, even an empty one, must match exactly.
    if (message != nullptr) {
      EXPECT_EQ(e.getMessage(), message);
    }
  }
}

inline std::string labelOf(const ZEFASNRecord& r) { return r.getLabel().getValue().str(); }

// The framework builds a new fixture for each test, so every test starts with its own directory
// and no database in it.
class ManagerTest : public ::testing::Test {
 protected:
  static constexpr const char* kKeySuffix = ".keydb";
  static constexpr const char* kKeyPairSuffix = ".rdb";
  static constexpr const char* kCRLSuffix = ".crl";

  ManagerTest() : base(dir.file("db")) {}
  // The storage map is static and outlives the fixture, while the test's local managers are gone
  // by now. An entry still present is a leak that would carry over into later tests.
  void TearDown() override { EXPECT_TRUE(FileDBStorage::fileMap.empty()) << "a storage was not given back"; }

  std::string keyFile() const { return base + kKeySuffix; }
  std::string keyPairFile() const { return base + kKeyPairSuffix; }
  std::string crlFile() const { return base + kCRLSuffix; }

  // An empty `at` stands for the fixture's own base path; tests pass another to reach a second
  // database or the same one by a different name.
  std::unique_ptr<ZEFDBConnectInfo> fileInfo(int connectType, int accessMode = ZEFDBConnectInfo::ReadWrite,
                                             const ZEFPasswordEncryptor& pw = password("db secret"),
                                             const std::string& at = std::string()) const {
    return std::make_unique<ZEFDBConnectInfo::FILE>(ZEFConstString(at.empty() ? base : at), pw, connectType, accessMode,
                                                    ZEFConstString(kKeySuffix), ZEFConstString(kKeyPairSuffix),
                                                    ZEFConstString(kCRLSuffix));
  }

  // The description lives only until the constructor returns. A caller that ignores the result
  // disconnects at once, which tests use to create files and close them.
  std::unique_ptr<FileDBManager> connect(int connectType, int accessMode = ZEFDBConnectInfo::ReadWrite,
                                         const ZEFPasswordEncryptor& pw = password("db secret")) const {
    return std::make_unique<FileDBManager>(*fileInfo(connectType, accessMode, pw));
  }

  // A new database holding one key, one key pair and one CRL.
  void createFilled() {
    // The manager ends with this function, so the files are closed on return. Each table is new
    // and gets one record, which tests then look up as record ID 1.
    auto m = connect(ZEFDBConnectInfo::CreateV3);
    ZEFASNKeyRecord key = zeftest::keyRecord("key", 1);
    ZEFASNKeyPairRecord pair = zeftest::keyPairRecord("pair");
    ZEFASNCRLRecord crl = zeftest::crlRecord("crl", 1);
    m->insertKey(key);
    m->insertKeyPair(pair);
    m->insertCRL(crl);
  }

  // Declared before base, because members are initialised in this order and base is built from it.
  zeftest::TempDir dir;
  std::string base;
};

}  // namespace zefmgr

#endif  // ZEF_TESTS_MANAGER_MANAGERFIXTURE_H
