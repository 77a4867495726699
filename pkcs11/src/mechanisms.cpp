/*
 * Checks and carries out signatures, RSA decryptions and digests through OpenSSL, driven by one
 * table of mechanisms. A KeyOperation starts with init, which validates the request, stores the
 * OpenSSL choices and keeps the key in encrypted form. Input then goes either into a running
 * digest or into a buffer, depending on whether digest_ is set. finish decrypts the key, applies
 * the stored choices and leaves the operation's state as it was, so it can be repeated until end
 * is called. DigestOperation follows the same order with a single digest context, whose presence
 * marks it active.
 */
#include "mechanisms.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "zef/zefexception.h"

namespace zefpkcs11 {

namespace {

// One row serves three uses: the sizes and flags are reported to the application, keyType and
// flags decide what init accepts, and digest selects the hash.
struct Mechanism {
  CK_MECHANISM_TYPE type;
  CK_KEY_TYPE keyType;  // CK_UNAVAILABLE_INFORMATION for the digests
  CK_ULONG minKey;
  CK_ULONG maxKey;
  CK_FLAGS flags;
  const EVP_MD* (*digest)();  // what the mechanism digests first, or null
};

constexpr CK_FLAGS kEC = CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS;
constexpr CK_KEY_TYPE kNoKey = CK_UNAVAILABLE_INFORMATION;

// Key sizes are in bits. The order here is the order in which mechanismList reports the types. A
// new row also needs its parameters handled in KeyOperation::init if it takes some, since the
// default case there refuses them.
const Mechanism kMechanisms[] = {
    {CKM_RSA_PKCS, CKK_RSA, 1024, 16384, CKF_SIGN | CKF_DECRYPT, nullptr},
    {CKM_SHA256_RSA_PKCS, CKK_RSA, 1024, 16384, CKF_SIGN, EVP_sha256},
    {CKM_SHA384_RSA_PKCS, CKK_RSA, 1024, 16384, CKF_SIGN, EVP_sha384},
    {CKM_SHA512_RSA_PKCS, CKK_RSA, 1024, 16384, CKF_SIGN, EVP_sha512},
    {CKM_RSA_PKCS_PSS, CKK_RSA, 1024, 16384, CKF_SIGN, nullptr},
    {CKM_SHA256_RSA_PKCS_PSS, CKK_RSA, 1024, 16384, CKF_SIGN, EVP_sha256},
    {CKM_RSA_PKCS_OAEP, CKK_RSA, 1024, 16384, CKF_DECRYPT, nullptr},
    {CKM_ECDSA, CKK_EC, 256, 521, CKF_SIGN | kEC, nullptr},
    {CKM_ECDSA_SHA256, CKK_EC, 256, 521, CKF_SIGN | kEC, EVP_sha256},
    {CKM_ECDSA_SHA384, CKK_EC, 256, 521, CKF_SIGN | kEC, EVP_sha384},
    {CKM_ECDSA_SHA512, CKK_EC, 256, 521, CKF_SIGN | kEC, EVP_sha512},
    {CKM_EDDSA, CKK_EC_EDWARDS, 255, 255, CKF_SIGN | CKF_EC_NAMEDCURVE, nullptr},
    {CKM_SHA_1, kNoKey, 0, 0, CKF_DIGEST, EVP_sha1},
    {CKM_SHA224, kNoKey, 0, 0, CKF_DIGEST, EVP_sha224},
    {CKM_SHA256, kNoKey, 0, 0, CKF_DIGEST, EVP_sha256},
    {CKM_SHA384, kNoKey, 0, 0, CKF_DIGEST, EVP_sha384},
    {CKM_SHA512, kNoKey, 0, 0, CKF_DIGEST, EVP_sha512},
};

const Mechanism* findMechanism(CK_MECHANISM_TYPE type) {
  for (const Mechanism& m : kMechanisms) {
    if (m.type == type) return &m;
  }
  return nullptr;
}

// The digest of a digest mechanism (the hashAlg of PSS and OAEP parameters).
const EVP_MD* hashOf(CK_MECHANISM_TYPE hash) {
  // The flag test matters because signing rows carry a digest function too: CKM_SHA256_RSA_PKCS
  // must not pass as a hashAlg.
  const Mechanism* m = findMechanism(hash);
  return m != nullptr && (m->flags & CKF_DIGEST) != 0 ? m->digest() : nullptr;
}

const EVP_MD* mgfOf(CK_RSA_PKCS_MGF_TYPE mgf) {
  static const std::pair<CK_RSA_PKCS_MGF_TYPE, CK_MECHANISM_TYPE> kMGF1[] = {
      {CKG_MGF1_SHA1, CKM_SHA_1},    {CKG_MGF1_SHA224, CKM_SHA224}, {CKG_MGF1_SHA256, CKM_SHA256},
      {CKG_MGF1_SHA384, CKM_SHA384}, {CKG_MGF1_SHA512, CKM_SHA512},
  };
  for (const auto& entry : kMGF1) {
    if (entry.first == mgf) return hashOf(entry.second);
  }
  return nullptr;
}

template <class Params>
const Params* paramsOf(const CK_MECHANISM& m) {
  // The length must match exactly, because the cast below reads the whole structure from the
  // caller's memory.
  if (m.pParameter == nullptr || m.ulParameterLen != sizeof(Params)) return nullptr;
  return static_cast<const Params*>(m.pParameter);
}

// Gives null when the decrypted bytes do not parse as PKCS #8 or OpenSSL cannot make a key of
// them. A failing decryption may throw instead, which finish catches.
KeyPtr decryptKey(const ZEFASNEncryptedPrivateKeyInfo& key, const ZEFPasswordEncryptor& password) {
  const ZEFBuffer der = key.decrypt(password);  // wipes itself
  const unsigned char* p = der.getData();
  // The parser advances p, so it gets its own pointer rather than the buffer's.
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.getLength()));
  if (p8 == nullptr) return nullptr;
  KeyPtr k(EVP_PKCS82PKEY(p8));
  PKCS8_PRIV_KEY_INFO_free(p8);  // clears the key octets
  return k;
}

// r || s, each as long as the group order, from a DER ECDSA-Sig-Value.
bool rawECDSA(const Bytes& der, size_t half, Bytes& out) {
  const unsigned char* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (sig == nullptr) return false;
  out.assign(2 * half, 0);
  // DER integers vary in length, while the raw form is fixed. BN_bn2binpad fills with zeros on the
  // left and fails when the number is too long: for P-256 half is 32, so a 31-byte r gets one
  // leading zero and the result is 64 bytes.
  const bool ok = BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.data(), static_cast<int>(half)) >= 0 &&
                  BN_bn2binpad(ECDSA_SIG_get0_s(sig), out.data() + half, static_cast<int>(half)) >= 0;
  ECDSA_SIG_free(sig);
  return ok;
}

}  // namespace

const std::vector<CK_MECHANISM_TYPE>& mechanismList() {
  static const std::vector<CK_MECHANISM_TYPE> list = [] {
    std::vector<CK_MECHANISM_TYPE> l;
    for (const Mechanism& m : kMechanisms) l.push_back(m.type);
    return l;
  }();
  return list;
}

bool mechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO& info) {
  const Mechanism* m = findMechanism(type);
  if (m == nullptr) return false;
  info.ulMinKeySize = m->minKey;
  info.ulMaxKeySize = m->maxKey;
  info.flags = m->flags;
  return true;
}

// The object is reused for a session's next operation. active_ is set only after the last check,
// so a failure on an idle object leaves it idle even though some members have changed.
CK_RV KeyOperation::init(const CK_MECHANISM& mechanism, const Object& key, const KeyRecord& record, bool decrypt) {
  const Mechanism* m = findMechanism(mechanism.mechanism);
  if (m == nullptr || (m->flags & (decrypt ? CKF_DECRYPT : CKF_SIGN)) == 0) return CKR_MECHANISM_INVALID;
  if (m->keyType != key.keyType) return CKR_KEY_TYPE_INCONSISTENT;
  if (!record.hasKey) return CKR_KEY_HANDLE_INVALID;

  // Clears what an earlier operation left. A stale digest_ in particular would send the input of a
  // raw mechanism into a hash.
  signatureMD_ = nullptr;
  mgfMD_ = nullptr;
  saltLength_ = 0;
  label_.clear();
  data_.clear();
  digest_.reset();
  switch (mechanism.mechanism) {
    case CKM_RSA_PKCS_PSS:
    case CKM_SHA256_RSA_PKCS_PSS: {
      const auto* p = paramsOf<CK_RSA_PKCS_PSS_PARAMS>(mechanism);
      if (p == nullptr) return CKR_MECHANISM_PARAM_INVALID;
      signatureMD_ = hashOf(p->hashAlg);
      mgfMD_ = mgfOf(p->mgf);
      if (signatureMD_ == nullptr || mgfMD_ == nullptr) return CKR_MECHANISM_PARAM_INVALID;
      // The mechanism already fixes its hash, so the parameters must name the same one.
      // CKM_SHA256_RSA_PKCS_PSS with a hashAlg of CKM_SHA384 is refused. Types are compared rather
      // than pointers, which need not be equal for the same digest.
      if (m->digest != nullptr && EVP_MD_get_type(signatureMD_) != EVP_MD_get_type(m->digest())) {
        return CKR_MECHANISM_PARAM_INVALID;
      }
      // The bound also keeps the cast to int from turning negative, and OpenSSL gives negative
      // salt lengths special meanings.
      if (p->sLen > 1024) return CKR_MECHANISM_PARAM_INVALID;
      saltLength_ = static_cast<int>(p->sLen);
      break;
    }
    case CKM_RSA_PKCS_OAEP: {
      const auto* p = paramsOf<CK_RSA_PKCS_OAEP_PARAMS>(mechanism);
      if (p == nullptr) return CKR_MECHANISM_PARAM_INVALID;
      // SHA-1 or SHA-256, each with MGF1 over the same digest.
      const bool sha1 = p->hashAlg == CKM_SHA_1 && p->mgf == CKG_MGF1_SHA1;
      const bool sha256 = p->hashAlg == CKM_SHA256 && p->mgf == CKG_MGF1_SHA256;
      if (!sha1 && !sha256) return CKR_MECHANISM_PARAM_INVALID;
      if (p->source != 0 && p->source != CKZ_DATA_SPECIFIED) return CKR_MECHANISM_PARAM_INVALID;
      if (p->ulSourceDataLen > 0) {
        if (p->pSourceData == nullptr) return CKR_MECHANISM_PARAM_INVALID;
        label_ = bytesOf(p->pSourceData, p->ulSourceDataLen);
      }
      signatureMD_ = hashOf(p->hashAlg);
      mgfMD_ = signatureMD_;
      break;
    }
    case CKM_EDDSA:
      // Only pure Ed25519: no pre-hash, no context (CK_EDDSA_PARAMS is
      // { CK_BBOOL phFlag; CK_ULONG ulContextDataLen; CK_BYTE_PTR pContextData; }).
      if (mechanism.pParameter != nullptr && mechanism.ulParameterLen > 0) {
        struct EdDSAParams {
          CK_BBOOL phFlag;
          CK_ULONG contextLength;
          CK_BYTE_PTR context;
        };
        const auto* p = paramsOf<EdDSAParams>(mechanism);
        if (p == nullptr || p->phFlag != CK_FALSE || p->contextLength != 0) return CKR_MECHANISM_PARAM_INVALID;
      }
      break;
    default:
      if (mechanism.pParameter != nullptr && mechanism.ulParameterLen != 0) return CKR_MECHANISM_PARAM_INVALID;
      // For RSA PKCS #1 signatures this makes OpenSSL wrap the hash in a DigestInfo. CKM_RSA_PKCS
      // leaves it null, so its input is padded as given.
      if (m->digest != nullptr) signatureMD_ = m->digest();
      break;
  }
  // From here on a non-null digest_ is the mark of a hash-and-sign mechanism: update, input,
  // finish and allowsMultiPart all test it.
  if (m->digest != nullptr && !decrypt) {
    digest_.reset(EVP_MD_CTX_new());
    if (!digest_ || EVP_DigestInit_ex(digest_.get(), m->digest(), nullptr) != 1) return CKR_HOST_MEMORY;
  }

  // The certificate's public key gives the result size, so a length query can be answered without
  // decrypting the private key.
  X509Ptr cert = x509Of(record.certificate);
  EVP_PKEY* pub = cert ? X509_get0_pubkey(cert.get()) : nullptr;
  if (pub == nullptr) return CKR_KEY_HANDLE_INVALID;
  switch (key.keyType) {
    case CKK_RSA:
      keyBytes_ = static_cast<size_t>(EVP_PKEY_get_size(pub));
      break;
    case CKK_EC:
      // Two numbers, each rounded up to whole bytes: P-521 gives (521 + 7) / 8 = 66, so 132.
      keyBytes_ = 2 * ((static_cast<size_t>(EVP_PKEY_get_bits(pub)) + 7) / 8);
      break;
    default:
      // An Ed25519 signature is 64 bytes.
      keyBytes_ = 64;
      break;
  }
  type_ = mechanism.mechanism;
  keyType_ = key.keyType;
  decrypt_ = decrypt;
  key_ = record.key;
  active_ = true;
  return CKR_OK;
}

// May be called on an idle or moved-from operation. The buffer is wiped before clear, which would
// only reset its size and leave the bytes in memory.
void KeyOperation::end() {
  active_ = false;
  digest_.reset();
  OPENSSL_cleanse(data_.data(), data_.size());
  data_.clear();
  key_ = ZEFASNEncryptedPrivateKeyInfo();
}

// Ed25519 qualifies without a digest because update can gather the message, which the signature
// needs as a whole.
bool KeyOperation::allowsMultiPart() const { return digest_ != nullptr || type_ == CKM_EDDSA; }

CK_RV KeyOperation::update(const uint8_t* data, size_t length) {
  if (digest_) {
    if (EVP_DigestUpdate(digest_.get(), data, length) != 1) return CKR_FUNCTION_FAILED;
  } else {
    data_.insert(data_.end(), data, data + length);
  }
  return CKR_OK;
}

// Exact for signatures but an upper limit for RSA decryption, whose plaintext is shorter than the
// modulus.
size_t KeyOperation::outputLength() const { return keyBytes_; }

// Neither digest_ nor data_ is changed, which lets a decryption go back to its session and run
// again. The cheap length checks come before the key is decrypted.
CK_RV KeyOperation::finish(const ZEFPasswordEncryptor& password, Bytes& out) {
  Bytes input;
  if (digest_) {
    // Digest a copy, so that a result that does not fit can be asked for again.
    MDCtxPtr copy(EVP_MD_CTX_new());
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLength = 0;
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), digest_.get()) != 1 ||
        EVP_DigestFinal_ex(copy.get(), md, &mdLength) != 1) {
      return CKR_FUNCTION_FAILED;
    }
    input = bytesOf(md, mdLength);
  } else {
    input = data_;
  }
  // An RSA ciphertext is as long as the modulus. For CKM_RSA_PKCS signatures the padding takes at
  // least 11 bytes, so a 2048-bit key (256 bytes) accepts up to 245. Raw PSS input must be exactly
  // one hash long.
  if (decrypt_) {
    if (input.size() != keyBytes_) return CKR_ENCRYPTED_DATA_LEN_RANGE;
  } else if (type_ == CKM_RSA_PKCS && input.size() + 11 > keyBytes_) {  // NOLINT(bugprone-branch-clone): a rule each
    return CKR_DATA_LEN_RANGE;
  } else if (type_ == CKM_RSA_PKCS_PSS && input.size() != static_cast<size_t>(EVP_MD_get_size(signatureMD_))) {
    return CKR_DATA_LEN_RANGE;
  } else if (type_ == CKM_ECDSA && input.empty()) {
    return CKR_DATA_LEN_RANGE;
  }

  KeyPtr key;
  try {
    // An exception and a null key end in the same return value below.
    key = decryptKey(key_, password);
  } catch (const ZEFException&) {
    key.reset();
  }
  if (!key) return CKR_FUNCTION_FAILED;

  if (type_ == CKM_EDDSA) {
    MDCtxPtr ctx(EVP_MD_CTX_new());
    size_t length = 64;
    out.assign(length, 0);
    // Ed25519 hashes internally, so no digest is named and the message goes in with one call.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), out.data(), &length, input.data(), input.size()) != 1) {
      return CKR_FUNCTION_FAILED;
    }
    out.resize(length);
    return CKR_OK;
  }

  KeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx) return CKR_HOST_MEMORY;
  const bool rsa = keyType_ == CKK_RSA;
  bool ok = decrypt_ ? EVP_PKEY_decrypt_init(ctx.get()) == 1 : EVP_PKEY_sign_init(ctx.get()) == 1;
  if (ok && rsa) {
    int padding = RSA_PKCS1_PADDING;
    if (type_ == CKM_RSA_PKCS_PSS || type_ == CKM_SHA256_RSA_PKCS_PSS) padding = RSA_PKCS1_PSS_PADDING;
    if (type_ == CKM_RSA_PKCS_OAEP) padding = RSA_PKCS1_OAEP_PADDING;
    // The padding mode has to be set before the PSS and OAEP settings, which OpenSSL refuses under
    // another mode.
    ok = EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) == 1;
    if (ok && padding == RSA_PKCS1_PSS_PADDING) {
      ok = EVP_PKEY_CTX_set_signature_md(ctx.get(), signatureMD_) == 1 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), mgfMD_) == 1 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), saltLength_) == 1;
    } else if (ok && padding == RSA_PKCS1_OAEP_PADDING) {
      ok = EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), signatureMD_) == 1 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), mgfMD_) == 1;
      if (ok && !label_.empty()) {
        // OpenSSL takes ownership of the label it is given and frees it later, so it gets a copy
        // from its own allocator and label_ stays usable for a repeat.
        auto* copy = static_cast<unsigned char*>(OPENSSL_memdup(label_.data(), label_.size()));
        ok = copy != nullptr && EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(), copy, static_cast<int>(label_.size())) == 1;
      }
    } else if (ok && signatureMD_ != nullptr && !decrypt_) {
      ok = EVP_PKEY_CTX_set_signature_md(ctx.get(), signatureMD_) == 1;
    }
  }
  if (!ok) return CKR_FUNCTION_FAILED;

  size_t length = 0;
  if (decrypt_) {
    // The first call gives the largest possible length; the second writes the plaintext and sets
    // the true length, to which out is then shrunk.
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &length, input.data(), input.size()) != 1) return CKR_FUNCTION_FAILED;
    out.assign(length, 0);
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &length, input.data(), input.size()) != 1) {
      return CKR_ENCRYPTED_DATA_INVALID;
    }
    out.resize(length);
    return CKR_OK;
  }
  if (EVP_PKEY_sign(ctx.get(), nullptr, &length, input.data(), input.size()) != 1) return CKR_FUNCTION_FAILED;
  Bytes sig(length);
  // A DER ECDSA signature can turn out shorter than the length first reported, hence the resize.
  if (EVP_PKEY_sign(ctx.get(), sig.data(), &length, input.data(), input.size()) != 1) return CKR_FUNCTION_FAILED;
  sig.resize(length);
  if (rsa) {
    out = std::move(sig);
    return CKR_OK;
  }
  // OpenSSL returns ECDSA signatures in DER, while Cryptoki wants r and s side by side, each half
  // of keyBytes_.
  return rawECDSA(sig, keyBytes_ / 2, out) ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV DigestOperation::init(const CK_MECHANISM& mechanism) {
  const Mechanism* m = findMechanism(mechanism.mechanism);
  if (m == nullptr || (m->flags & CKF_DIGEST) == 0) return CKR_MECHANISM_INVALID;
  if (mechanism.pParameter != nullptr && mechanism.ulParameterLen != 0) return CKR_MECHANISM_PARAM_INVALID;
  ctx_.reset(EVP_MD_CTX_new());
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), m->digest(), nullptr) != 1) {
    // active() tests ctx_, so a context that failed to start must not remain.
    ctx_.reset();
    return CKR_HOST_MEMORY;
  }
  return CKR_OK;
}

// Needs a successful init first, as do outputLength and finish: ctx_ is used without a test.
void DigestOperation::update(const uint8_t* data, size_t length) { EVP_DigestUpdate(ctx_.get(), data, length); }

size_t DigestOperation::outputLength() const { return static_cast<size_t>(EVP_MD_CTX_get_size(ctx_.get())); }

// The context stays in place but is finalised, so the caller has to follow with end() before
// another init.
void DigestOperation::finish(Bytes& out) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx_.get(), md, &length);
  out = bytesOf(md, length);
}

}  // namespace zefpkcs11
