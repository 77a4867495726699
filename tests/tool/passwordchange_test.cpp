// The password change of zefkeydb: when a step fails, what was changed is
// set back, so the database opens with the old password and every key
// decrypts with it; when none fails, everything follows the new password.
// Driven through a manager that forwards to the real plug-in and fails on
// demand.
#include "passwordchange.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "testcerts.h"
#include "testsupport.h"
#include "zef/zef.h"

namespace zeftest {
namespace {

// Puts a manager that fails on demand between changeDatabasePassword() and the real plug-in, and
// then looks at what is left on disk. Each failing case starts from new files that fill() loads
// with three private keys under the old password, made by this helper as unencrypted PKCS #8. The
// change runs against the FaultyManager and must throw; then the connection is closed, and
// expectEverythingUnder() opens the files again and tries both passwords. The batch test does the
// same with the plug-in's begin and end functions, which reach the real manager through a global
// pointer.
ZEFBuffer newKeyInfo() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  unsigned char* der = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  ZEFBuffer result(der, static_cast<size_t>(len));
  // i2d allocated this buffer because der was null, so it is freed here, and wiped as well since
  // it holds an unencrypted private key.
  OPENSSL_clear_free(der, static_cast<size_t>(len));
  PKCS8_PRIV_KEY_INFO_free(p8);
  EVP_PKEY_free(key);
  return result;
}

// Forwards every operation to the real manager; fails the Nth record update
// or the first password change (before or after it has taken effect).
class FaultyManager : public ZEFDBManager {
 public:
  enum class PasswordFault { None, Before, After };
  FaultyManager(ZEFDBManager& real, int failUpdate, PasswordFault fault)
      : real_(real), failUpdate_(failUpdate), fault_(fault) {}

  // The duplicate is the real manager's and not wrapped: updates made through it would neither be
  // counted nor fail.
  ZEFDBManager* duplicate() override { return real_.duplicate(); }
  ZEFDBIterator* getKeyIterator() override { return real_.getKeyIterator(); }
  ZEFDBIterator* getKeyPairIterator() override { return real_.getKeyPairIterator(); }
  ZEFDBIterator* getCRLIterator() override { return real_.getCRLIterator(); }
  ZEFASNKeyRecord* getKeyNextRecord(ZEFDBIterator& i) override { return real_.getKeyNextRecord(i); }
  ZEFASNKeyPairRecord* getKeyPairNextRecord(ZEFDBIterator& i) override { return real_.getKeyPairNextRecord(i); }
  ZEFASNCRLRecord* getCRLNextRecord(ZEFDBIterator& i) override { return real_.getCRLNextRecord(i); }
  ZEFASNKeyRecord* getKeyByIndex(UniqueIndexKind k, const ZEFASNObject& o) override {
    return real_.getKeyByIndex(k, o);
  }
  ZEFASNKeyPairRecord* getKeyPairByIndex(UniqueIndexKind k, const ZEFASNObject& o) override {
    return real_.getKeyPairByIndex(k, o);
  }
  ZEFASNCRLRecord* getCRLByIndex(UniqueIndexKind k, const ZEFASNObject& o) override {
    return real_.getCRLByIndex(k, o);
  }
  ZEFASNKeyRecordContainer* getKeyByIndex(MultiIndexKind k, const ZEFASNObject& o) override {
    return real_.getKeyByIndex(k, o);
  }
  ZEFASNKeyPairRecordContainer* getKeyPairByIndex(MultiIndexKind k, const ZEFASNObject& o) override {
    return real_.getKeyPairByIndex(k, o);
  }
  ZEFASNCRLRecordContainer* getCRLByIndex(MultiIndexKind k, const ZEFASNObject& o) override {
    return real_.getCRLByIndex(k, o);
  }
  uint32_t getKeyCountByIndex(UniqueIndexKind k, const ZEFASNObject& o) override {
    return real_.getKeyCountByIndex(k, o);
  }
  uint32_t getKeyPairCountByIndex(UniqueIndexKind k, const ZEFASNObject& o) override {
    return real_.getKeyPairCountByIndex(k, o);
  }
  uint32_t getCRLCountByIndex(UniqueIndexKind k, const ZEFASNObject& o) override {
    return real_.getCRLCountByIndex(k, o);
  }
  uint32_t getKeyCountByIndex(MultiIndexKind k, const ZEFASNObject& o) override {
    return real_.getKeyCountByIndex(k, o);
  }
  uint32_t getKeyPairCountByIndex(MultiIndexKind k, const ZEFASNObject& o) override {
    return real_.getKeyPairCountByIndex(k, o);
  }
  uint32_t getCRLCountByIndex(MultiIndexKind k, const ZEFASNObject& o) override {
    return real_.getCRLCountByIndex(k, o);
  }
  void insertKey(ZEFASNKeyRecord& r) override { real_.insertKey(r); }
  void insertKeyPair(ZEFASNKeyPairRecord& r) override { real_.insertKeyPair(r); }
  void insertCRL(ZEFASNCRLRecord& r) override { real_.insertCRL(r); }
  // Counted before it is forwarded, so the update that fails has not touched the stored record.
  void updateKeyByIndex(UniqueIndexKind k, ZEFASNKeyRecord& r) override {
    countUpdate();
    real_.updateKeyByIndex(k, r);
  }
  void updateKeyPairByIndex(UniqueIndexKind k, ZEFASNKeyPairRecord& r) override {
    countUpdate();
    real_.updateKeyPairByIndex(k, r);
  }
  // Not counted, so failUpdate numbers the key and key-pair updates alone.
  void updateCRLByIndex(UniqueIndexKind k, ZEFASNCRLRecord& r) override { real_.updateCRLByIndex(k, r); }
  bool deleteKeyByIndex(UniqueIndexKind k, const ZEFASNObject& o) override { return real_.deleteKeyByIndex(k, o); }
  bool deleteKeyPairByIndex(UniqueIndexKind k, const ZEFASNObject& o) override {
    return real_.deleteKeyPairByIndex(k, o);
  }
  bool deleteCRLByIndex(UniqueIndexKind k, const ZEFASNObject& o) override { return real_.deleteCRLByIndex(k, o); }
  uint32_t deleteKeyByIndex(MultiIndexKind k, const ZEFASNObject& o) override { return real_.deleteKeyByIndex(k, o); }
  uint32_t deleteKeyPairByIndex(MultiIndexKind k, const ZEFASNObject& o) override {
    return real_.deleteKeyPairByIndex(k, o);
  }
  uint32_t deleteCRLByIndex(MultiIndexKind k, const ZEFASNObject& o) override { return real_.deleteCRLByIndex(k, o); }
  bool isKeyEnabled() override { return real_.isKeyEnabled(); }
  bool isKeyPairEnabled() override { return real_.isKeyPairEnabled(); }
  bool isCRLEnabled() override { return real_.isCRLEnabled(); }
  void enableKey() override { real_.enableKey(); }
  void enableKeyPair() override { real_.enableKeyPair(); }
  void enableCRL() override { real_.enableCRL(); }
  int getDBVersion() override { return real_.getDBVersion(); }
  bool hasDBPasswordExpired() override { return real_.hasDBPasswordExpired(); }
  uint32_t getDBPasswordExpirationTime() override { return real_.getDBPasswordExpirationTime(); }
  void setDBPasswordExpirationTime(uint32_t t) override { real_.setDBPasswordExpirationTime(t); }
  void setDBPassword(const ZEFPasswordEncryptor& o, const ZEFPasswordEncryptor& n, uint32_t t) override {
    // Just the first call can fail. A later one, such as the call that sets the old password back,
    // goes through to the real manager. With After the real password has already changed when the
    // exception comes, so the caller cannot take a throw to mean that nothing happened.
    const bool first = passwordCalls_++ == 0;
    if (first && fault_ == PasswordFault::Before) fail();
    real_.setDBPassword(o, n, t);
    if (first && fault_ == PasswordFault::After) fail();
  }
  ZEFString getDBLabel() override { return real_.getDBLabel(); }
  void setDBLabel(const ZEFString& l) override { real_.setDBLabel(l); }
  void deleteDBOnDisconnect() override { real_.deleteDBOnDisconnect(); }

 private:
  [[noreturn]] static void fail() {
    throw ZEFDBException("./tests/tool/passwordchange_test", __LINE__, 574009, "injected");
  }
  void countUpdate() {
    // One counter serves keys and key pairs, and it hits failUpdate_ once. With 2, the first
    // update passes, the second throws, and the third, which may already be setting the first
    // back, passes again. With 0 none fails, as the counter is at least 1 here.
    if (++updates_ == failUpdate_) fail();
  }
  // Held by reference: the real manager must outlive this object, which the tests ensure by
  // declaring it first.
  ZEFDBManager& real_;
  int failUpdate_;
  PasswordFault fault_;
  int updates_ = 0;
  int passwordCalls_ = 0;
};

class PasswordChangeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { factory_ = ZEFLibraryManager::loadLibrary("zef8dbfl"); }

  // Opens or creates the three files db.keydb, db.reqdb and db.crldb, as connectType says. The
  // caller owns the manager, and the tests end a connection by letting the pointer go. A wrong
  // password comes out as an exception.
  std::unique_ptr<ZEFDBManager> connect(const ZEFPasswordEncryptor& pw, int connectType) {
    ZEFDBConnectInfo::FILE info(dir_.file("db"), pw, connectType, ZEFDBConnectInfo::ReadWrite, ".keydb", ".reqdb",
                                ".crldb");
    info.setVersion6Requested(true);
    return std::unique_ptr<ZEFDBManager>(static_cast<ZEFDBManager*>(factory_(&info)));
  }

  // Two keys with private keys, one without, and a pending key pair.
  void fill(ZEFDBManager& m) {
    // Keys 11 and 12 get a private key, 13 does not. With the pending pair that makes three
    // private keys, the number that the tests expect to be re-encrypted and to find again.
    for (uint64_t serial : {11, 12, 13}) {
      ZEFASNKeyRecord r = keyRecord("key " + std::to_string(serial), serial);
      if (serial != 13) r.setPrivateKey(ZEFASNEncryptedPrivateKeyInfo::encrypt(newKeyInfo(), old_));
      m.insertKey(r);
    }
    ZEFASNKeyPairRecord p = keyPairRecord("pending");
    p.getKeyPair().getPrivateKey() = ZEFASNEncryptedPrivateKeyInfo::encrypt(newKeyInfo(), old_);
    m.insertKeyPair(p);
  }

  // Opens with pw and decrypts every stored key with it.
  void expectEverythingUnder(const ZEFPasswordEncryptor& pw, const ZEFPasswordEncryptor& other) {
    // The wrong password is tried first. The exact error code is compared, so that a failure of
    // another kind does not pass for a refused password.
    try {
      connect(other, ZEFDBConnectInfo::OpenV4);
      ADD_FAILURE() << "the other password opened the database";
    } catch (const ZEFException& e) {
      EXPECT_EQ(e.getError(), 574016);
    }
    std::unique_ptr<ZEFDBManager> m = connect(pw, ZEFDBConnectInfo::OpenV4);
    int keys = 0;
    std::unique_ptr<ZEFDBIterator> it(m->getKeyIterator());
    // The iteration ends when the manager returns a null pointer; the unique_ptr frees each record
    // before the next is fetched.
    while (std::unique_ptr<ZEFASNKeyRecord> r{m->getKeyNextRecord(*it)}) {
      if (!r->hasPrivateKey()) continue;
      EXPECT_NO_THROW(r->getPrivateKey().decrypt(pw)) << r->getLabel().getValue().str();
      ++keys;
    }
    std::unique_ptr<ZEFDBIterator> pit(m->getKeyPairIterator());
    while (std::unique_ptr<ZEFASNKeyPairRecord> r{m->getKeyPairNextRecord(*pit)}) {
      EXPECT_NO_THROW(r->getKeyPair().getPrivateKey().decrypt(pw));
      ++keys;
    }
    // Without this count the check would also pass on a database that had lost its keys.
    EXPECT_EQ(keys, 3);
  }

  static ZEFLibraryFunction factory_;
  TempDir dir_;
  const ZEFPasswordEncryptor old_{ZEFString("old password")};
  const ZEFPasswordEncryptor new_{ZEFString("new password")};
};
ZEFLibraryFunction PasswordChangeTest::factory_ = nullptr;

struct FaultCase {
  const char* name;
  int failUpdate;  // 1-based; 0: none
  FaultyManager::PasswordFault passwordFault;
};

TEST_F(PasswordChangeTest, AFailedStepLeavesTheOldPasswordEverywhere) {
  // The update numbers follow from fill(): two keys with private keys are updates 1 and 2, the
  // pending pair is 3. In the last two cases all updates pass and setDBPassword() throws instead.
  const FaultCase cases[] = {
      {"second key update fails", 2, FaultyManager::PasswordFault::None},
      {"key-pair update fails", 3, FaultyManager::PasswordFault::None},
      {"password change fails before any table", 0, FaultyManager::PasswordFault::Before},
      {"password change fails after the tables", 0, FaultyManager::PasswordFault::After},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case has to start from nothing, since fill() inserts the same serials and labels each
    // time.
    for (const char* suffix : {".keydb", ".reqdb", ".crldb"})
      (void)std::remove(dir_.file(std::string("db") + suffix).c_str());  // absent in the first case
    {
      std::unique_ptr<ZEFDBManager> real = connect(old_, ZEFDBConnectInfo::CreateV4);
      fill(*real);
      FaultyManager faulty(*real, c.failUpdate, c.passwordFault);
      zefkeydb::PasswordChange outcome;
      // Goes one way, from old_ to new_: it can read a key just as long as that key is still under
      // the old password.
      auto reencrypt = [&](const ZEFASNEncryptedPrivateKeyInfo& k, const std::string&) {
        return ZEFASNEncryptedPrivateKeyInfo::encrypt(k.decrypt(old_), new_);
      };
      EXPECT_THROW(zefkeydb::changeDatabasePassword(faulty, old_, new_, 0, reencrypt, &outcome), ZEFException);
      // The call ends in an exception and returns nothing, so the outcome parameter is the way to
      // learn whether the set-back worked.
      EXPECT_TRUE(outcome.setBackComplete);
    }
    // The block above has closed the connection, so this reads what is in the files and not what a
    // manager still holds in memory.
    expectEverythingUnder(old_, new_);
  }
}

// The plug-in's batch entries applied to the real manager behind a
// FaultyManager (the entries take only the plug-in's own managers).
ZEFDBManager* g_batchManager = nullptr;
// Ignores its argument, which is the FaultyManager in the failing cases, and begins the batch on
// the manager behind it.
long beginOnReal(ZEFDBManager*) {
  auto begin =
      reinterpret_cast<ZEFDBBeginBatchFunction>(ZEFLibraryManager::findSymbol("zef8dbfl", kZEFDBBeginBatchSymbol));
  return begin(g_batchManager);
}
// Passes commit through unchanged, so changeDatabasePassword() decides whether the real batch is
// kept or undone.
long endOnReal(ZEFDBManager*, int commit) {
  auto end = reinterpret_cast<ZEFDBEndBatchFunction>(ZEFLibraryManager::findSymbol("zef8dbfl", kZEFDBEndBatchSymbol));
  return end(g_batchManager, commit);
}

// In a batch, a failed step needs no set-back: the batch ends undone, and
// nothing of the change is left, the tables' password included.
TEST_F(PasswordChangeTest, InABatchAFailedStepLeavesNothing) {
  const FaultCase cases[] = {
      {"second key update fails", 2, FaultyManager::PasswordFault::None},
      {"password change fails before any table", 0, FaultyManager::PasswordFault::Before},
      {"password change fails after the tables", 0, FaultyManager::PasswordFault::After},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* suffix : {".keydb", ".reqdb", ".crldb"})
      (void)std::remove(dir_.file(std::string("db") + suffix).c_str());  // absent in the first case
    {
      std::unique_ptr<ZEFDBManager> real = connect(old_, ZEFDBConnectInfo::CreateV4);
      fill(*real);
      FaultyManager faulty(*real, c.failUpdate, c.passwordFault);
      // The batch has to act on the same manager that FaultyManager forwards to; otherwise the
      // updates would not belong to it.
      g_batchManager = real.get();
      const zefkeydb::PasswordBatch batch{beginOnReal, endOnReal};
      zefkeydb::PasswordChange outcome;
      auto reencrypt = [&](const ZEFASNEncryptedPrivateKeyInfo& k, const std::string&) {
        return ZEFASNEncryptedPrivateKeyInfo::encrypt(k.decrypt(old_), new_);
      };
      EXPECT_THROW(zefkeydb::changeDatabasePassword(faulty, old_, new_, 0, reencrypt, &outcome, &batch), ZEFException);
      // Expected to be true here as well, although the undone batch does the work of the set-back.
      EXPECT_TRUE(outcome.setBackComplete);
      g_batchManager = nullptr;
    }
    expectEverythingUnder(old_, new_);
  }
  {
    // Carries on with the database that the last failed case left behind, so it also shows that a
    // change can succeed after an undone batch. The real manager is used directly, so no fault is
    // injected, and the null outcome shows that this parameter may be left empty.
    std::unique_ptr<ZEFDBManager> real = connect(old_, ZEFDBConnectInfo::OpenV4);
    g_batchManager = real.get();
    const zefkeydb::PasswordBatch batch{beginOnReal, endOnReal};
    auto reencrypt = [&](const ZEFASNEncryptedPrivateKeyInfo& k, const std::string&) {
      return ZEFASNEncryptedPrivateKeyInfo::encrypt(k.decrypt(old_), new_);
    };
    EXPECT_EQ(zefkeydb::changeDatabasePassword(*real, old_, new_, 0, reencrypt, nullptr, &batch).keysReencrypted, 3u);
    g_batchManager = nullptr;
  }
  // The passwords have changed places: the new one must open everything and the old one must be
  // refused.
  expectEverythingUnder(new_, old_);
}

TEST_F(PasswordChangeTest, WithoutFailureEverythingFollowsTheNewPassword) {
  {
    std::unique_ptr<ZEFDBManager> real = connect(old_, ZEFDBConnectInfo::CreateV4);
    fill(*real);
    auto reencrypt = [&](const ZEFASNEncryptedPrivateKeyInfo& k, const std::string&) {
      return ZEFASNEncryptedPrivateKeyInfo::encrypt(k.decrypt(old_), new_);
    };
    // Neither outcome nor batch is passed, so this takes the path without a batch. The count of 3
    // leaves out key 13, which has no private key to re-encrypt.
    EXPECT_EQ(zefkeydb::changeDatabasePassword(*real, old_, new_, 0, reencrypt).keysReencrypted, 3u);
  }
  expectEverythingUnder(new_, old_);
}

}  // namespace
}  // namespace zeftest
