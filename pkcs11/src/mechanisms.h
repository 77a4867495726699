// The mechanisms of the module, all through OpenSSL: signing with the
// records' keys, RSA decryption, digests.
//
// A private key is decrypted from the record's encrypted PKCS #8 only in the
// step that produces the result, used once and freed (OpenSSL clears it);
// the clear PKCS #8 bytes live in a self-wiping buffer.
#ifndef ZEFKEYDB_PKCS11_MECHANISMS_H
#define ZEFKEYDB_PKCS11_MECHANISMS_H

#include <p11-kit/pkcs11.h>

#include <vector>

#include "objects.h"
#include "openssl.h"
#include "zef/zefpassword.h"

namespace zefpkcs11 {

// Every mechanism offered, and its information; false for another.
const std::vector<CK_MECHANISM_TYPE>& mechanismList();
bool mechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO& info);

// A sign or decrypt operation in progress on one key.
class KeyOperation {
 public:
  // Checks the mechanism and its parameters against the key; CKR_OK or the
  // standard's code for what is wrong. decrypt selects C_DecryptInit.
  CK_RV init(const CK_MECHANISM& mechanism, const Object& key, const KeyRecord& record, bool decrypt);
  bool active() const { return active_; }
  void end();

  // Multi-part: digested as it comes for the hash-and-sign mechanisms, kept
  // for the others.
  CK_RV update(const uint8_t* data, size_t length);
  // The whole input of a single-part call, replacing what was given before
  // (a call that found the output buffer too small is made again).
  void setData(const uint8_t* data, size_t length) { data_.assign(data, data + length); }
  // The input of a single-part signature, given once its buffer is known to
  // be large enough.
  void input(const uint8_t* data, size_t length) {
    if (digest_) {
      update(data, length);
    } else {
      setData(data, length);
    }
  }
  // The result's length for a length query, before any key is decrypted.
  size_t outputLength() const;
  // Decrypts the key with password and produces the result into out.
  CK_RV finish(const ZEFPasswordEncryptor& password, Bytes& out);
  bool allowsMultiPart() const;

 private:
  bool active_ = false;
  bool decrypt_ = false;
  CK_MECHANISM_TYPE type_ = 0;
  CK_KEY_TYPE keyType_ = 0;
  const EVP_MD* signatureMD_ = nullptr;  // the digest the signed input is
  const EVP_MD* mgfMD_ = nullptr;
  int saltLength_ = 0;
  Bytes label_;  // OAEP
  MDCtxPtr digest_;
  Bytes data_;
  size_t keyBytes_ = 0;
  ZEFASNEncryptedPrivateKeyInfo key_;
};

class DigestOperation {
 public:
  CK_RV init(const CK_MECHANISM& mechanism);
  bool active() const { return ctx_ != nullptr; }
  void end() { ctx_.reset(); }
  void update(const uint8_t* data, size_t length);
  size_t outputLength() const;
  void finish(Bytes& out);

 private:
  MDCtxPtr ctx_;
};

}  // namespace zefpkcs11

#endif  // ZEFKEYDB_PKCS11_MECHANISMS_H
