// Private keys: encrypting PEM/DER input, clear or encrypted, into PKCS #8
// PBES2 and decrypting it back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "asntestutil.h"
#include "testsupport.h"
#include "zef/zefasn.h"
#include "zef/zefder.h"
#include "zef/zeferrors.h"
#include "zef/zefpassword.h"

using namespace asntest;

namespace {

// The OIDs of an encoding, depth first.
void collectOIDs(ZEFDERReader& in, std::vector<std::string>& oids) {
  while (!in.atEnd()) {
    if (in.peekIs(zef_der::kOID)) {
      oids.push_back(in.readOID());
      continue;
    }
    const ZEFDERElement e = in.read();
    if (e.constructed) {
      ZEFDERReader inner = in.enter(e);
      collectOIDs(inner, oids);
    }
  }
}

class PrivateKeyTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new zeftest::TempDir();
    const zeftest::Pki pki = zeftest::makePki(dir_->path());
    const std::string d = "'" + dir_->path() + "'";
    const std::string key = "'" + pki.leafKey + "'";
    const char* const commands[] = {
        "openssl pkcs8 -topk8 -nocrypt -in @KEY@ -outform DER -out @DIR@/clear.der",
        "openssl ec -in @KEY@ -outform DER -out @DIR@/trad.der",
        "openssl pkcs8 -topk8 -in @KEY@ -passout pass:inpass -out @DIR@/enc.pem",
        "openssl pkcs8 -topk8 -in @KEY@ -passout pass:inpass -outform DER -out @DIR@/enc.der",
        "openssl ec -in @KEY@ -aes256 -passout pass:inpass -out @DIR@/trad.pem",
    };
    for (std::string cmd : commands) {
      cmd.replace(cmd.find("@KEY@"), 5, key);
      cmd.replace(cmd.find("@DIR@"), 5, d);
      ASSERT_EQ(zeftest::runCommand(cmd), 0) << cmd;
    }
    clearKeyPEM_ = new std::string(zeftest::readFile(pki.leafKey));
    certPEM_ = new std::string(zeftest::readFile(pki.leafCert));
  }
  static void TearDownTestSuite() {
    delete clearKeyPEM_;
    delete certPEM_;
    delete dir_;
  }
  static std::string file(const char* name) { return zeftest::readFile(dir_->file(name)); }

  static zeftest::TempDir* dir_;
  static std::string* clearKeyPEM_;
  static std::string* certPEM_;
};

zeftest::TempDir* PrivateKeyTest::dir_ = nullptr;
std::string* PrivateKeyTest::clearKeyPEM_ = nullptr;
std::string* PrivateKeyTest::certPEM_ = nullptr;

TEST_F(PrivateKeyTest, EncryptsEveryInputFormAndDecryptsBack) {
  const ZEFPasswordEncryptor passphrase(ZEFString("store pass"));
  const ZEFPasswordEncryptor wrong(ZEFString("store pasS"));
  const ZEFPasswordEncryptor inputRight(ZEFString("inpass"));
  const ZEFPasswordEncryptor inputWrong(ZEFString("inpasss"));
  const Bytes clearDER = file("clear.der");

  const struct {
    const char* name;
    Bytes input;
    const ZEFPasswordEncryptor* inputPassphrase;
    long code;
  } cases[] = {
      {"clear PKCS #8 PEM", *clearKeyPEM_, nullptr, 0},
      {"clear PKCS #8 DER", clearDER, nullptr, 0},
      {"clear traditional DER", file("trad.der"), nullptr, 0},
      {"encrypted PKCS #8 PEM", file("enc.pem"), &inputRight, 0},
      {"encrypted PKCS #8 DER", file("enc.der"), &inputRight, 0},
      {"encrypted traditional PEM", file("trad.pem"), &inputRight, 0},
      {"encrypted PEM, wrong passphrase", file("enc.pem"), &inputWrong, zef_err::kBadPassphrase},
      {"encrypted PEM, no passphrase", file("enc.pem"), nullptr, zef_err::kBadPassphrase},
      {"encrypted DER, wrong passphrase", file("enc.der"), &inputWrong, zef_err::kBadPassphrase},
      {"traditional PEM, wrong passphrase", file("trad.pem"), &inputWrong, zef_err::kBadPassphrase},
      {"a certificate", *certPEM_, nullptr, zef_err::kCrypto},
      {"junk", "not a key at all", nullptr, zef_err::kCrypto},
      {"truncated DER", clearDER.substr(0, clearDER.size() - 5), nullptr, zef_err::kCrypto},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZEFASNEncryptedPrivateKeyInfo key;
    EXPECT_EQ(errorOf([&] {
                key = ZEFASNEncryptedPrivateKeyInfo::encrypt(bufferOf(c.input), passphrase, c.inputPassphrase);
              }),
              c.code);
    if (c.code != 0) continue;

    EXPECT_EQ(bytesOf(key.decrypt(passphrase)), clearDER);
    EXPECT_EQ(errorOf([&] { key.decrypt(wrong); }), zef_err::kBadPassphrase);
    EXPECT_EQ(bytesOf(key.getEncoded()).find(clearDER.substr(clearDER.size() - 32)), std::string::npos);

    // PBES2 { PBKDF2 { ..., hmacWithSHA256 }, aes256-CBC }
    ZEFDERReader in(key.getEncoded().getData(), key.getEncoded().getLength());
    std::vector<std::string> oids;
    collectOIDs(in, oids);
    EXPECT_EQ(oids, (std::vector<std::string>{"1.2.840.113549.1.5.13", "1.2.840.113549.1.5.12", "1.2.840.113549.2.9",
                                              "2.16.840.1.101.3.4.1.42"}));

    // It survives a record.
    ZEFASNEncryptedPrivateKeyInfo copy;
    ZEFASNUtility::setDEREncoding(copy, key.getEncoded());
    EXPECT_EQ(bytesOf(copy.decrypt(passphrase)), clearDER);
  }
}

TEST_F(PrivateKeyTest, RefusesAnEmptyPassphraseAndAnEmptyKey) {
  EXPECT_EQ(errorOf([&] {
              ZEFASNEncryptedPrivateKeyInfo::encrypt(bufferOf(*clearKeyPEM_), ZEFPasswordEncryptor(ZEFString("")));
            }),
            zef_err::kToolkitArgument);
  EXPECT_EQ(errorOf([&] { ZEFASNEncryptedPrivateKeyInfo::encrypt(bufferOf(*clearKeyPEM_), ZEFPasswordEncryptor()); }),
            zef_err::kToolkitArgument);
  EXPECT_EQ(errorOf([] { ZEFASNEncryptedPrivateKeyInfo().decrypt(ZEFPasswordEncryptor(ZEFString("x"))); }),
            zef_err::kASNMissing);
}

}  // namespace
