// PKCS #8 EncryptedPrivateKeyInfo: structure check, and encryption and
// decryption through OpenSSL (PBES2 with PBKDF2-HMAC-SHA256 and AES-256-CBC).
//
//   EncryptedPrivateKeyInfo ::= SEQUENCE {
//       encryptionAlgorithm AlgorithmIdentifier, encryptedData OCTET STRING }
//
// Clear key material lives only in OpenSSL objects, freed as soon as the
// next step has what it needs, and in self-wiping ZEFBuffers.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <memory>

#include "asnsupport.h"
#include "zef/zefasn.h"
#include "zef/zefpassword.h"

namespace {

// Encrypts a private key given as PEM or DER into an EncryptedPrivateKeyInfo, and decrypts one
// back to clear PKCS #8 DER. encrypt picks loadPEM or loadDER by looksLikePEM, converts the key to
// PKCS #8, encrypts that, and passes the encoded result through decode, so its own output meets
// the same check as foreign input. OpenSSL objects are held in unique_ptrs, and failed OpenSSL
// calls end in fail, which empties OpenSSL's error queue before it throws.
const char kSource[] = "./toolkit/src/asn/zefasnencryptedprivatekeyinfo";

// PBKDF2 iteration count of the keys this toolkit encrypts.
constexpr int kPBKDF2Iterations = 100000;
// Bytes of the random PBKDF2 salt (OpenSSL draws them when given no salt).
constexpr int kSaltLength = 16;

// These deleters let unique_ptr call the matching OpenSSL free function on every way out,
// including when fail throws halfway through.
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct P8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
struct SigFree {
  void operator()(X509_SIG* s) const { X509_SIG_free(s); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free>;
using SigPtr = std::unique_ptr<X509_SIG, SigFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The caller passes its own __LINE__, since one taken here would name this function for every
// error. The queue is cleared because OpenSSL keeps it per thread, and old entries could be taken
// for errors of a later call.
[[noreturn]] void fail(int line, long code, const char* message) {
  ERR_clear_error();
  throw ZEFException(kSource, line, code, message);
}

// OpenSSL takes the length as an int. Without the test, 2147483648 bytes would turn into a
// negative length.
int passLength(const ZEFBuffer& pass, int line) {
  if (pass.getLength() > static_cast<size_t>(INT_MAX)) fail(line, zef_err::kToolkitArgument, "passphrase too long");
  return static_cast<int>(pass.getLength());
}

// Gives OpenSSL a valid pointer even for an empty passphrase, whatever getData returns then. The
// length passed with it is 0, so no character is read through it.
const char* passData(const ZEFBuffer& pass) {
  static const char kEmpty[] = "";
  return pass.isEmpty() ? kEmpty : reinterpret_cast<const char*>(pass.getData());
}

// Travels through OpenSSL as the callback's user pointer: the passphrase goes in, possibly null
// and not owned, and asked comes back.
struct PassphraseRequest {
  const ZEFPasswordEncryptor* passphrase;
  bool asked;
};

// OpenSSL's passphrase callback for encrypted PEM input. Being asked at
// all tells that the input was encrypted.
int passphraseCallback(char* buf, int size, int /*rwflag*/, void* user) {
  PassphraseRequest* request = static_cast<PassphraseRequest*>(user);
  request->asked = true;
  if (request->passphrase == nullptr || !request->passphrase->hasPassword()) return -1;
  ZEFBuffer clear = request->passphrase->clearBytes();
  // A passphrase longer than OpenSSL's buffer is refused, not cut, since a cut one would just be a
  // wrong one. The returned length counts, so no terminating zero is written.
  if (size < 0 || clear.getLength() > static_cast<size_t>(size)) return -1;
  if (!clear.isEmpty()) std::memcpy(buf, clear.getData(), clear.getLength());
  return static_cast<int>(clear.getLength());
}

PKeyPtr loadPEM(const ZEFBuffer& input, const ZEFPasswordEncryptor* inputPassphrase) {
  if (input.getLength() > static_cast<size_t>(INT_MAX)) fail(__LINE__, zef_err::kToolkitArgument, "key too large");
  // The BIO reads the input in place without a copy, so input must outlive it. The length is an
  // int here too, and a negative one would make OpenSSL look for a terminating zero.
  BioPtr bio(BIO_new_mem_buf(input.getData(), static_cast<int>(input.getLength())));
  if (!bio) fail(__LINE__, zef_err::kCrypto, "out of memory");
  PassphraseRequest request{inputPassphrase, false};
  // The callback is given even when there is no passphrase, because OpenSSL's default one would
  // prompt on the terminal.
  PKeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, passphraseCallback, &request));
  if (!key) {
    // A null key alone does not tell a wrong or absent passphrase from input without a key; asked
    // does.
    if (request.asked) fail(__LINE__, zef_err::kBadPassphrase, "the private key does not decrypt");
    fail(__LINE__, zef_err::kCrypto, "no private key in the PEM input");
  }
  return key;
}

PKeyPtr loadDER(const ZEFBuffer& input, const ZEFPasswordEncryptor* inputPassphrase) {
  if (input.getLength() > static_cast<size_t>(LONG_MAX)) fail(__LINE__, zef_err::kToolkitArgument, "key too large");
  const long length = static_cast<long>(input.getLength());
  const unsigned char* p = input.getData();
  SigPtr sig(d2i_X509_SIG(nullptr, &p, length));
  // d2i moves p past what it read, so the comparison demands that the structure fill the input. A
  // clear PKCS #8 key does not match this type, as it begins with an INTEGER and not with an
  // AlgorithmIdentifier.
  if (sig && p == input.getData() + length) {
    // Once the input is known to be encrypted, a missing passphrase is reported as such and the
    // clear forms below are not tried.
    if (inputPassphrase == nullptr || !inputPassphrase->hasPassword()) {
      fail(__LINE__, zef_err::kBadPassphrase, "the private key is encrypted and no passphrase was given");
    }
    ZEFBuffer pass = inputPassphrase->clearBytes();
    P8Ptr p8(PKCS8_decrypt(sig.get(), passData(pass), passLength(pass, __LINE__)));
    if (!p8) fail(__LINE__, zef_err::kBadPassphrase, "the private key does not decrypt");
    PKeyPtr key(EVP_PKCS82PKEY(p8.get()));
    if (!key) fail(__LINE__, zef_err::kCrypto, "unusable private key");
    return key;
  }
  // The first attempt may have left errors in the queue and may have moved p, so both are put back
  // before the second.
  sig.reset();
  ERR_clear_error();
  p = input.getData();
  // Recognizes the traditional key types as well as clear PKCS #8. Bytes after the key are refused
  // here too.
  PKeyPtr key(d2i_AutoPrivateKey(nullptr, &p, length));
  if (!key || p != input.getData() + length) fail(__LINE__, zef_err::kCrypto, "no private key in the DER input");
  return key;
}

// Looks through the whole input, not just its start, because PEM files may carry text ahead of the
// first block. The marker has 11 characters, so in an input of 20 bytes the positions 0 to 9 are
// tried.
bool looksLikePEM(const ZEFBuffer& input) {
  static const char kBegin[] = "-----BEGIN ";
  const size_t n = sizeof kBegin - 1;
  if (input.getLength() < n) return false;
  for (size_t i = 0; i + n <= input.getLength(); ++i) {
    if (std::memcmp(input.getData() + i, kBegin, n) == 0) return true;
  }
  return false;
}

}  // namespace

bool ZEFASNEncryptedPrivateKeyInfo::isKindOf(const ZEFString& name) const {
  return name == getClassName() || ZEFASNRawObject::isKindOf(name);
}

void ZEFASNEncryptedPrivateKeyInfo::decode(const uint8_t* der, size_t length) {
  ZEFDERReader in(der, length);
  ZEFDERReader epki = in.readConstructed(zef_der::kSequence);
  in.finish();
  zef_asn::readAlgorithmIdentifier(epki);
  // Only the shape is checked. Whether the algorithm is supported and the data intact shows when
  // decrypt runs.
  epki.read(zef_der::kOctetString);
  epki.finish();
  der_.set(der, length);
}

std::unique_ptr<ZEFASNObject> ZEFASNEncryptedPrivateKeyInfo::clone() const {
  return std::make_unique<ZEFASNEncryptedPrivateKeyInfo>(*this);
}

ZEFASNEncryptedPrivateKeyInfo ZEFASNEncryptedPrivateKeyInfo::encrypt(const ZEFBuffer& keyPemOrDer,
                                                                     const ZEFPasswordEncryptor& passphrase,
                                                                     const ZEFPasswordEncryptor* inputPassphrase) {
  // A key under an empty passphrase would be a clear key in disguise.
  if (!passphrase.isNotEmpty()) fail(__LINE__, zef_err::kToolkitArgument, "empty passphrase");
  if (keyPemOrDer.isEmpty()) fail(__LINE__, zef_err::kCrypto, "no private key given");

  P8Ptr p8;
  {
    PKeyPtr key =
        looksLikePEM(keyPemOrDer) ? loadPEM(keyPemOrDer, inputPassphrase) : loadDER(keyPemOrDer, inputPassphrase);
    // The block ends the life of the EVP_PKEY as soon as the PKCS #8 form exists. A failed
    // conversion leaves p8 null for the test below.
    p8.reset(EVP_PKEY2PKCS8(key.get()));
  }
  if (!p8) fail(__LINE__, zef_err::kCrypto, "private key not convertible to PKCS #8");

  // The null IV makes OpenSSL draw a random one, so encrypting the same key twice gives different
  // bytes.
  X509_ALGOR* pbe =
      PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), kPBKDF2Iterations, nullptr, kSaltLength, nullptr, NID_hmacWithSHA256);
  if (pbe == nullptr) fail(__LINE__, zef_err::kCrypto, "PBES2 parameters not made");
  SigPtr sig;
  {
    ZEFBuffer pass = passphrase.clearBytes();
    sig.reset(PKCS8_set0_pbe(passData(pass), passLength(pass, __LINE__), p8.get(), pbe));
  }
  p8.reset();
  if (!sig) {
    X509_ALGOR_free(pbe);  // owned by the result only on success
    fail(__LINE__, zef_err::kCrypto, "private key encryption failed");
  }
  // A null pointer makes i2d allocate the output itself, which is then ours to free with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  const int n = i2d_X509_SIG(sig.get(), &der);
  sig.reset();
  if (n <= 0 || der == nullptr) fail(__LINE__, zef_err::kCrypto, "encrypted private key not encoded");
  ZEFASNEncryptedPrivateKeyInfo result;
  // der is a plain pointer that no destructor frees, so a throw from decode has to be caught to
  // release it.
  try {
    result.decode(der, static_cast<size_t>(n));
  } catch (...) {
    OPENSSL_free(der);
    throw;
  }
  OPENSSL_free(der);
  return result;
}

// Returns PKCS #8 DER whatever form the key had when it went into encrypt, so a PEM key does not
// come back as PEM.
ZEFBuffer ZEFASNEncryptedPrivateKeyInfo::decrypt(const ZEFPasswordEncryptor& passphrase) const {
  if (der_.isEmpty()) fail(__LINE__, zef_err::kASNMissing, "empty ZEFASNEncryptedPrivateKeyInfo");
  if (der_.getLength() > static_cast<size_t>(LONG_MAX)) fail(__LINE__, zef_err::kCrypto, "key too large");
  const unsigned char* p = der_.getData();
  SigPtr sig(d2i_X509_SIG(nullptr, &p, static_cast<long>(der_.getLength())));
  if (!sig) fail(__LINE__, zef_err::kCrypto, "encrypted private key not readable");
  P8Ptr p8;
  {
    // Unlike encrypt, this does not refuse an empty passphrase but tries it as given.
    ZEFBuffer pass = passphrase.clearBytes();
    p8.reset(PKCS8_decrypt(sig.get(), passData(pass), passLength(pass, __LINE__)));
  }
  sig.reset();
  if (!p8) fail(__LINE__, zef_err::kBadPassphrase, "the private key does not decrypt");
  unsigned char* der = nullptr;
  const int n = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der);
  p8.reset();
  if (n <= 0 || der == nullptr) fail(__LINE__, zef_err::kCrypto, "private key not encoded");
  ZEFBuffer clear(der, static_cast<size_t>(n));
  // Wiped before it is freed, because these bytes are the clear key; encrypt frees only encrypted
  // bytes and can use the plain call.
  OPENSSL_clear_free(der, static_cast<size_t>(n));
  return clear;
}
