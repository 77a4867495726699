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

// The parameters of an EncryptedPrivateKeyInfo made by the toolkit:
//   SEQUENCE { SEQUENCE { pbes2, SEQUENCE {
//       SEQUENCE { pbkdf2, SEQUENCE { salt OCTET STRING, iterations INTEGER, prf SEQUENCE { hmacWithSHA256, NULL } } },
//       SEQUENCE { aes256-CBC, iv OCTET STRING } } }, encryptedData OCTET STRING }
struct PBES2Parameters {
  // Object identifiers in dotted form, as readOID returns them.
  std::string scheme, kdf, prf, cipher;
  size_t saltLength = 0, ivLength = 0;
  uint64_t iterations = 0;
};

// Walks down the structure with one reader per SEQUENCE. Each readConstructed returns a reader for
// the contents and moves its parent on to the next element, so the reads must keep the order of
// the encoding. A missing or differently tagged element ends the walk with an exception.
PBES2Parameters readPBES2(const ZEFBuffer& der) {
  PBES2Parameters p;
  ZEFDERReader in(der.getData(), der.getLength());
  ZEFDERReader epki = in.readConstructed(zef_der::kSequence);
  ZEFDERReader alg = epki.readConstructed(zef_der::kSequence);
  p.scheme = alg.readOID();
  ZEFDERReader params = alg.readConstructed(zef_der::kSequence);
  ZEFDERReader kdf = params.readConstructed(zef_der::kSequence);
  p.kdf = kdf.readOID();
  ZEFDERReader kdfParams = kdf.readConstructed(zef_der::kSequence);
  p.saltLength = kdfParams.read(zef_der::kOctetString).contentLength;
  p.iterations = kdfParams.readUnsigned(UINT64_MAX);
  // The prf is expected right after the iteration count; the optional key length that PBKDF2
  // allows between them would be refused here.
  ZEFDERReader prf = kdfParams.readConstructed(zef_der::kSequence);
  p.prf = prf.readOID();
  // params has already moved past the key derivation part, so this is its second element, the
  // cipher.
  ZEFDERReader cipher = params.readConstructed(zef_der::kSequence);
  p.cipher = cipher.readOID();
  p.ivLength = cipher.read(zef_der::kOctetString).contentLength;
  return p;
}

// The openssl command converts one key into several file forms, so whatever the input, the
// decrypted result can be compared with the same clear.der.
class PrivateKeyTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new zeftest::TempDir();
    const zeftest::Pki pki = zeftest::makePki(dir_->path());
    // Single quotes keep a path with spaces as one argument of the shell command.
    const std::string d = "'" + dir_->path() + "'";
    const std::string key = "'" + pki.leafKey + "'";
    const char* const commands[] = {
        "openssl pkcs8 -topk8 -nocrypt -in @KEY@ -outform DER -out @DIR@/clear.der",
        "openssl ec -in @KEY@ -outform DER -out @DIR@/trad.der",
        "openssl pkcs8 -topk8 -in @KEY@ -passout pass:inpass -out @DIR@/enc.pem",
        "openssl pkcs8 -topk8 -in @KEY@ -passout pass:inpass -outform DER -out @DIR@/enc.der",
        "openssl ec -in @KEY@ -aes256 -passout pass:inpass -out @DIR@/trad.pem",
    };
    // cmd is a copy, so the replacements leave the table alone. Every command must contain both
    // placeholders, as replace throws when find comes back with npos.
    for (std::string cmd : commands) {
      cmd.replace(cmd.find("@KEY@"), 5, key);
      cmd.replace(cmd.find("@DIR@"), 5, d);
      // A failed command leaves the function before the strings are allocated; they stay null,
      // which the deletes in the teardown accept.
      ASSERT_EQ(zeftest::runCommand(cmd), 0) << cmd;
    }
    // pki is local to this function, so the file contents are copied for the tests to use later.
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
  // Differs from the right passphrase only in the case of its last letter.
  const ZEFPasswordEncryptor wrong(ZEFString("store pasS"));
  const ZEFPasswordEncryptor inputRight(ZEFString("inpass"));
  // One letter longer than the right passphrase, so a comparison of the first six characters alone
  // would not tell them apart.
  const ZEFPasswordEncryptor inputWrong(ZEFString("inpasss"));
  const Bytes clearDER = file("clear.der");

  // A wrong passphrase and a missing one both expect kBadPassphrase, so that callers can ask for
  // another. Input that holds no usable key, such as a certificate, expects kCrypto even though no
  // passphrase was given.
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
    // A refused input produces no key, so the remaining checks apply only to the accepted forms.
    if (c.code != 0) continue;

    // Traditional input also has to come back as PKCS #8, since the comparison is always with
    // clear.der.
    EXPECT_EQ(bytesOf(key.decrypt(passphrase)), clearDER);
    EXPECT_EQ(errorOf([&] { key.decrypt(wrong); }), zef_err::kBadPassphrase);
    // The last 32 bytes of the clear key must not occur anywhere in the output, which would show
    // that part of it was left unencrypted.
    EXPECT_EQ(bytesOf(key.getEncoded()).find(clearDER.substr(clearDER.size() - 32)), std::string::npos);

    const PBES2Parameters pbes2 = readPBES2(key.getEncoded());
    EXPECT_EQ(pbes2.scheme, "1.2.840.113549.1.5.13");
    EXPECT_EQ(pbes2.kdf, "1.2.840.113549.1.5.12");
    EXPECT_EQ(pbes2.prf, "1.2.840.113549.2.9");
    EXPECT_EQ(pbes2.cipher, "2.16.840.1.101.3.4.1.42");
    EXPECT_EQ(pbes2.saltLength, 16u);
    // The IV is one AES block, 16 bytes, whatever the key size.
    EXPECT_EQ(pbes2.ivLength, 16u);
    EXPECT_EQ(pbes2.iterations, 100000u);

    // It survives a record.
    ZEFASNEncryptedPrivateKeyInfo copy;
    // The copy gets nothing but the encoded bytes and the passphrase, so salt, iteration count and
    // IV must all be recovered from the encoding.
    ZEFASNUtility::setDEREncoding(copy, key.getEncoded());
    EXPECT_EQ(bytesOf(copy.decrypt(passphrase)), clearDER);
  }
}

TEST_F(PrivateKeyTest, RefusesAnEmptyPassphraseAndAnEmptyKey) {
  EXPECT_EQ(errorOf([&] {
              // The clear input key is valid here, so the error can only concern the empty
              // passphrase.
              ZEFASNEncryptedPrivateKeyInfo::encrypt(bufferOf(*clearKeyPEM_), ZEFPasswordEncryptor(ZEFString("")));
            }),
            zef_err::kToolkitArgument);
  // A default-constructed encryptor counts as having no passphrase and is refused in the same way
  // as an empty string.
  EXPECT_EQ(errorOf([&] { ZEFASNEncryptedPrivateKeyInfo::encrypt(bufferOf(*clearKeyPEM_), ZEFPasswordEncryptor()); }),
            zef_err::kToolkitArgument);
  // Here the passphrase is fine and the key is absent, which has to be reported as missing data
  // and not as a bad passphrase.
  EXPECT_EQ(errorOf([] { ZEFASNEncryptedPrivateKeyInfo().decrypt(ZEFPasswordEncryptor(ZEFString("x"))); }),
            zef_err::kASNMissing);
}

}  // namespace
