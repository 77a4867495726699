// Signatures checked by OpenSSL against the certificates, RSA decryption of
// what OpenSSL encrypted, digests and random bytes.
#include <openssl/ec.h>
#include <openssl/rsa.h>

#include "tokenfixture.h"

namespace zeftest {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// X509_get_pubkey hands out a reference of its own, so the returned key stays valid after the
// certificate is freed at the end of this function.
KeyPtr publicKeyOf(const std::string& pem) {
  std::unique_ptr<X509, decltype(&X509_free)> cert(loadCertificate(pem), X509_free);
  return KeyPtr(X509_get_pubkey(cert.get()), EVP_PKEY_free);
}

// Hashes in one call. EVP_Digest sets n to the real length, so the result is cut from the 64-byte
// maximum to, say, 32 bytes for SHA-256.
Bytes digestOf(const EVP_MD* md, const Bytes& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return Bytes(out, out + n);
}

// DER ECDSA-Sig-Value of a raw r || s signature.
Bytes derECDSA(const Bytes& raw) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // r and s are padded to the same width, so the middle divides them: a 64-byte signature gives
  // two numbers of 32 bytes.
  const int half = static_cast<int>(raw.size() / 2);
  // ECDSA_SIG_set0 takes ownership of both numbers; ECDSA_SIG_free releases them along with sig,
  // and they must not be freed separately.
  ECDSA_SIG_set0(sig, BN_bin2bn(raw.data(), half, nullptr), BN_bin2bn(raw.data() + half, half, nullptr));
  // A null p makes i2d_ECDSA_SIG allocate the buffer itself, which is why it is released with
  // OPENSSL_free.
  unsigned char* p = nullptr;
  const int len = i2d_ECDSA_SIG(sig, &p);
  Bytes der(p, p + len);
  OPENSSL_free(p);
  ECDSA_SIG_free(sig);
  return der;
}

// One row of the signature table. The first half tells the module what to do, the rest tells
// verifies() how to check the result; md is null where the verifier takes the data as it is.
struct SignCase {
  const char* label;
  CK_MECHANISM_TYPE mechanism;
  const EVP_MD* md;  // the digest the verifier uses
  bool prehashed;    // the module is given the digest, not the data
  int padding;       // RSA padding of the verifier
  bool pss;
  bool multiPart;  // the standard has C_SignUpdate for it
};

// The verifier: OpenSSL with the certificate's public key.
bool verifies(const SignCase& c, EVP_PKEY* key, const Bytes& data, const Bytes& sig) {
  // The type of the certificate's key, not the mechanism, chooses the way of checking.
  const int id = EVP_PKEY_get_base_id(key);
  const Bytes signature = id == EVP_PKEY_EC ? derECDSA(sig) : sig;
  // Ed25519 hashes inside the scheme, so the whole message goes to the one-shot call and no digest
  // is named.
  if (id == EVP_PKEY_ED25519) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, signature.data(), signature.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
  }
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  bool ok = EVP_PKEY_verify_init(ctx) == 1;
  if (ok && id == EVP_PKEY_RSA) {
    ok = EVP_PKEY_CTX_set_rsa_padding(ctx, c.padding) == 1;
    // Salt length and MGF1 digest must equal the PSS parameters the test gives the module, 32
    // bytes and SHA-256. Change them in both places or the signatures stop verifying.
    if (c.pss) ok = ok && EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, 32) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, c.md);
  }
  // For PKCS #1 v1.5 this makes OpenSSL expect the DigestInfo prefix of that hash around the
  // digest. CKM_RSA_PKCS has no md, so there the recovered bytes are compared with the data alone.
  if (ok && c.md != nullptr && (id == EVP_PKEY_RSA)) ok = EVP_PKEY_CTX_set_signature_md(ctx, c.md) == 1;
  // The verifier hashes the data itself in both cases, so a signature over a digest made by the
  // caller and one hashed by the module have to meet the same check.
  const Bytes hashed = c.md != nullptr ? digestOf(c.md, data) : data;
  ok = ok && EVP_PKEY_verify(ctx, signature.data(), signature.size(), hashed.data(), hashed.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// Each mechanism signs twice, in one call and in parts, and OpenSSL checks both results with the
// public key from the certificate. A mechanism without multi-part signing must refuse C_SignUpdate
// instead.
TEST_F(TokenTest, EverySignatureMechanismVerifiesAgainstTheCertificate) {
  CK_SESSION_HANDLE s = open();
  ASSERT_EQ(login(s), CKR_OK);
  // CKM_ECDSA and CKM_RSA_PKCS_PSS do not hash, so their rows have prehashed set. With the 256-bit
  // EC key, ECDSA uses only the leftmost 256 bits of a SHA-384 or SHA-512 digest, on both sides.
  const SignCase cases[] = {
      {"ec", CKM_ECDSA, EVP_sha256(), true, 0, false, false},
      {"ec", CKM_ECDSA_SHA256, EVP_sha256(), false, 0, false, true},
      {"ec", CKM_ECDSA_SHA384, EVP_sha384(), false, 0, false, true},
      {"ec", CKM_ECDSA_SHA512, EVP_sha512(), false, 0, false, true},
      {"rsa", CKM_RSA_PKCS, nullptr, false, RSA_PKCS1_PADDING, false, false},
      {"rsa", CKM_SHA256_RSA_PKCS, EVP_sha256(), false, RSA_PKCS1_PADDING, false, true},
      {"rsa", CKM_SHA384_RSA_PKCS, EVP_sha384(), false, RSA_PKCS1_PADDING, false, true},
      {"rsa", CKM_SHA512_RSA_PKCS, EVP_sha512(), false, RSA_PKCS1_PADDING, false, true},
      {"rsa", CKM_RSA_PKCS_PSS, EVP_sha256(), true, RSA_PKCS1_PSS_PADDING, true, false},
      {"rsa", CKM_SHA256_RSA_PKCS_PSS, EVP_sha256(), false, RSA_PKCS1_PSS_PADDING, true, true},
      {"ed", CKM_EDDSA, nullptr, false, 0, false, true},
  };
  const Bytes data = {'a', ' ', 'm', 'e', 's', 's', 'a', 'g', 'e', ' ', 't', 'o', ' ', 's', 'i', 'g', 'n'};
  // The mechanism holds only a pointer to these parameters, so they are declared outside the loop
  // and outlive the operations that use them.
  CK_RSA_PKCS_PSS_PARAMS pss{CKM_SHA256, CKG_MGF1_SHA256, 32};
  for (const SignCase& c : cases) {
    // Only the low 16 bits of the mechanism are printed, so CKM_ECDSA shows as 1041.
    SCOPED_TRACE(std::string(c.label) + " mechanism 0x" +
                 hexOf({static_cast<uint8_t>(c.mechanism >> 8), static_cast<uint8_t>(c.mechanism)}));
    KeyPtr pub = publicKeyOf(db_->certificates[c.label]);
    const CK_OBJECT_HANDLE key = object(s, c.label, CKO_PRIVATE_KEY);
    CK_MECHANISM m{c.mechanism, nullptr, 0};
    if (c.pss) m = {c.mechanism, &pss, sizeof pss};
    // Only the module's input depends on prehashed; verifies() is given the plain data either way.
    const Bytes input = c.prehashed ? digestOf(c.md, data) : data;
    const Bytes sig = sign(s, key, m, input);
    EXPECT_TRUE(verifies(c, pub.get(), data, sig));

    ASSERT_EQ(p11->C_SignInit(s, &m, key), CKR_OK);
    if (!c.multiPart) {
      // The next round starts a signature on the same session, so the refused update must also end
      // the operation begun above.
      EXPECT_EQ(p11->C_SignUpdate(s, const_cast<uint8_t*>(input.data()), input.size()), CKR_FUNCTION_NOT_SUPPORTED);
      continue;
    }
    // In three parts, and the length asked for first.
    ASSERT_EQ(p11->C_SignUpdate(s, const_cast<uint8_t*>(data.data()), 5), CKR_OK);
    // An empty part in the middle must change nothing: the 17 bytes arrive as 5, 0 and 12.
    ASSERT_EQ(p11->C_SignUpdate(s, nullptr, 0), CKR_OK);
    ASSERT_EQ(p11->C_SignUpdate(s, const_cast<uint8_t*>(data.data()) + 5, data.size() - 5), CKR_OK);
    CK_ULONG n = 0;
    // A null buffer only asks for the length and leaves the operation open for the calls below.
    ASSERT_EQ(p11->C_SignFinal(s, nullptr, &n), CKR_OK);
    Bytes multi(n);
    // One byte too few: the call must fail, put the needed length back into shortLength and still
    // keep the operation, or the real C_SignFinal after it would find none.
    CK_ULONG shortLength = n - 1;
    EXPECT_EQ(p11->C_SignFinal(s, multi.data(), &shortLength), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(shortLength, n);
    ASSERT_EQ(p11->C_SignFinal(s, multi.data(), &n), CKR_OK);
    // The first answer may be larger than the signature; n now holds the length written.
    multi.resize(n);
    EXPECT_TRUE(verifies(c, pub.get(), data, multi));
    // The successful C_SignFinal ended the operation, so another one has nothing to finish.
    EXPECT_EQ(p11->C_SignFinal(s, multi.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
  }
}

// Wrong combinations must be refused when the operation starts, each with its own return code, and
// an input that is too long when the data arrives.
TEST_F(TokenTest, SigningChecksKeysMechanismsAndParameters) {
  CK_SESSION_HANDLE s = open();
  CK_MECHANISM ecdsa{CKM_ECDSA_SHA256, nullptr, 0};
  // Keys exist only after login.
  EXPECT_EQ(p11->C_SignInit(s, &ecdsa, 6), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(login(s), CKR_OK);
  const CK_OBJECT_HANDLE ec = object(s, "ec", CKO_PRIVATE_KEY);
  const CK_OBJECT_HANDLE rsa = object(s, "rsa", CKO_PRIVATE_KEY);
  // Consistent in itself, but CKM_SHA256_RSA_PKCS_PSS hashes with SHA-256, so a SHA-384 parameter
  // contradicts the mechanism.
  CK_RSA_PKCS_PSS_PARAMS pss384{CKM_SHA384, CKG_MGF1_SHA384, 48};
  CK_RSA_PKCS_PSS_PARAMS badMgf{CKM_SHA256, 0x77, 32};
  // The OAEP hash and the MGF1 hash differ here; the module is expected to take them only as a
  // pair.
  CK_RSA_PKCS_OAEP_PARAMS oaepMismatch{CKM_SHA256, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0};
  struct Case {
    CK_OBJECT_HANDLE key;
    CK_MECHANISM m;
    bool decrypt;
    CK_RV rv;
  };
  // The rows go from a key of the wrong type, through bad parameters and mechanisms that do not
  // sign, to objects that cannot sign and a handle nobody was given. As every start fails, no
  // operation is left to disturb the next row.
  const Case cases[] = {
      {rsa, {CKM_ECDSA, nullptr, 0}, false, CKR_KEY_TYPE_INCONSISTENT},
      {ec, {CKM_SHA256_RSA_PKCS, nullptr, 0}, false, CKR_KEY_TYPE_INCONSISTENT},
      {ec, {CKM_RSA_PKCS, nullptr, 0}, true, CKR_KEY_TYPE_INCONSISTENT},
      {rsa, {CKM_RSA_PKCS_PSS, nullptr, 0}, false, CKR_MECHANISM_PARAM_INVALID},
      {rsa, {CKM_SHA256_RSA_PKCS_PSS, &pss384, sizeof pss384}, false, CKR_MECHANISM_PARAM_INVALID},
      {rsa, {CKM_RSA_PKCS_PSS, &badMgf, sizeof badMgf}, false, CKR_MECHANISM_PARAM_INVALID},
      {rsa, {CKM_RSA_PKCS_OAEP, &oaepMismatch, sizeof oaepMismatch}, true, CKR_MECHANISM_PARAM_INVALID},
      {rsa, {CKM_RSA_PKCS_OAEP, nullptr, 0}, false, CKR_MECHANISM_INVALID},
      {rsa, {CKM_SHA256, nullptr, 0}, false, CKR_MECHANISM_INVALID},
      {object(s, "rsa", CKO_PUBLIC_KEY), {CKM_RSA_PKCS, nullptr, 0}, false, CKR_KEY_FUNCTION_NOT_PERMITTED},
      {object(s, "rsa", CKO_CERTIFICATE), {CKM_RSA_PKCS, nullptr, 0}, false, CKR_KEY_FUNCTION_NOT_PERMITTED},
      {999999, {CKM_RSA_PKCS, nullptr, 0}, false, CKR_KEY_HANDLE_INVALID},
  };
  for (const Case& c : cases) {
    // The functions take a pointer to a mechanism that is not const, and the table is const, hence
    // the copy.
    CK_MECHANISM m = c.m;
    const CK_RV rv = c.decrypt ? p11->C_DecryptInit(s, &m, c.key) : p11->C_SignInit(s, &m, c.key);
    EXPECT_EQ(rv, c.rv) << "mechanism " << std::hex << c.m.mechanism;
  }
  // RSA_PKCS takes at most k - 11 bytes; the call that refuses them ends the operation.
  CK_MECHANISM raw{CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(p11->C_SignInit(s, &raw, rsa), CKR_OK);
  // The 2048-bit key has k = 256, so the limit is 245 bytes and these 246 are one too many.
  Bytes tooLong(256 - 10, 1);
  Bytes sig(256);
  CK_ULONG n = sig.size();
  EXPECT_EQ(p11->C_Sign(s, tooLong.data(), tooLong.size(), sig.data(), &n), CKR_DATA_LEN_RANGE);
  // Ten bytes would be a valid length, so the error can only come from the operation having ended.
  EXPECT_EQ(p11->C_Sign(s, tooLong.data(), 10, sig.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(TokenTest, RSADecryptionUndoesOpenSSLsEncryption) {
  CK_SESSION_HANDLE s = open();
  ASSERT_EQ(login(s), CKR_OK);
  KeyPtr pub = publicKeyOf(db_->certificates["rsa"]);
  const CK_OBJECT_HANDLE key = object(s, "rsa", CKO_PRIVATE_KEY);
  unsigned char label[] = "a label";
  CK_RSA_PKCS_OAEP_PARAMS sha1{CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0};
  // The length leaves out the terminating zero, giving the 7 bytes of the text; the encrypting
  // side below uses the same length, since OAEP fails when the labels differ.
  CK_RSA_PKCS_OAEP_PARAMS sha256{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, label, sizeof label - 1};
  struct Case {
    CK_MECHANISM m;
    int padding;
    const EVP_MD* md;
    bool label;
  };
  // Each row describes the same padding twice, as a mechanism for the module and as settings for
  // OpenSSL. The hash and label of both must agree for the decryption to work.
  const Case cases[] = {
      {{CKM_RSA_PKCS, nullptr, 0}, RSA_PKCS1_PADDING, nullptr, false},
      {{CKM_RSA_PKCS_OAEP, &sha1, sizeof sha1}, RSA_PKCS1_OAEP_PADDING, EVP_sha1(), false},
      {{CKM_RSA_PKCS_OAEP, &sha256, sizeof sha256}, RSA_PKCS1_OAEP_PADDING, EVP_sha256(), true},
  };
  const Bytes secret = {'a', ' ', 's', 'e', 's', 's', 'i', 'o', 'n', ' ', 'k', 'e', 'y'};
  for (const Case& c : cases) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub.get(), nullptr);
    ASSERT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
    EVP_PKEY_CTX_set_rsa_padding(ctx, c.padding);
    if (c.md != nullptr) {
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx, c.md);
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, c.md);
    }
    // The context takes ownership of the label and frees it, so it gets a heap copy and not the
    // array on the stack.
    if (c.label) EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, OPENSSL_memdup(label, sizeof label - 1), sizeof label - 1);
    size_t n = 0;
    // Without an output buffer this only sets n to the size needed, 256 bytes for the 2048-bit
    // key.
    EVP_PKEY_encrypt(ctx, nullptr, &n, secret.data(), secret.size());
    Bytes ct(n);
    ASSERT_EQ(EVP_PKEY_encrypt(ctx, ct.data(), &n, secret.data(), secret.size()), 1);
    EVP_PKEY_CTX_free(ctx);

    CK_MECHANISM m = c.m;
    ASSERT_EQ(p11->C_DecryptInit(s, &m, key), CKR_OK);
    CK_ULONG len = 0;
    ASSERT_EQ(p11->C_Decrypt(s, ct.data(), ct.size(), nullptr, &len), CKR_OK);
    // The length query may answer with an upper bound, as the plaintext's length is known only
    // after decryption. The buffer is therefore trimmed after the real call.
    EXPECT_GE(len, secret.size());
    Bytes small(2);
    CK_ULONG smallLen = small.size();
    // Too small for the plaintext: the length it needs, and the operation goes on.
    ASSERT_EQ(p11->C_Decrypt(s, ct.data(), ct.size(), small.data(), &smallLen), CKR_BUFFER_TOO_SMALL);
    // Here the answer must be exact: 13 bytes, not the bound from the query above.
    EXPECT_EQ(smallLen, secret.size());
    Bytes out(len);
    ASSERT_EQ(p11->C_Decrypt(s, ct.data(), ct.size(), out.data(), &len), CKR_OK);
    out.resize(len);
    EXPECT_EQ(out, secret) << "mechanism " << std::hex << c.m.mechanism;
  }
  // A ciphertext that is not the modulus' length.
  CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(p11->C_DecryptInit(s, &m, key), CKR_OK);
  // 100 bytes against a modulus of 256. The output buffer is large enough, so the length of the
  // ciphertext is the only thing to object to.
  Bytes shortCt(100, 7), out(256);
  CK_ULONG len = out.size();
  EXPECT_EQ(p11->C_Decrypt(s, shortCt.data(), shortCt.size(), out.data(), &len), CKR_ENCRYPTED_DATA_LEN_RANGE);
}

// Digests and random bytes need no key, so the session is used without a login.
TEST_F(TokenTest, DigestsAndRandomBytesComeFromOpenSSL) {
  CK_SESSION_HANDLE s = open();
  const Bytes data(1000, 'z');
  const std::pair<CK_MECHANISM_TYPE, const EVP_MD*> digests[] = {
      {CKM_SHA_1, EVP_sha1()}, {CKM_SHA256, EVP_sha256()}, {CKM_SHA384, EVP_sha384()}, {CKM_SHA512, EVP_sha512()}};
  for (const auto& d : digests) {
    CK_MECHANISM m{d.first, nullptr, 0};
    ASSERT_EQ(p11->C_DigestInit(s, &m), CKR_OK);
    CK_ULONG n = 0;
    // Asking for the length must not end the digest, because the next call continues with the same
    // operation.
    ASSERT_EQ(p11->C_Digest(s, const_cast<uint8_t*>(data.data()), data.size(), nullptr, &n), CKR_OK);
    Bytes one(n);
    ASSERT_EQ(p11->C_Digest(s, const_cast<uint8_t*>(data.data()), data.size(), one.data(), &n), CKR_OK);
    EXPECT_EQ(one, digestOf(d.second, data));
    // This start succeeds only because the completed C_Digest ended the operation before it.
    ASSERT_EQ(p11->C_DigestInit(s, &m), CKR_OK);
    ASSERT_EQ(p11->C_DigestUpdate(s, const_cast<uint8_t*>(data.data()), 300), CKR_OK);
    ASSERT_EQ(p11->C_DigestUpdate(s, const_cast<uint8_t*>(data.data()) + 300, 700), CKR_OK);
    // n still holds the digest's length, so it serves both as the buffer size and as the room
    // announced to C_DigestFinal.
    Bytes parts(n);
    ASSERT_EQ(p11->C_DigestFinal(s, parts.data(), &n), CKR_OK);
    EXPECT_EQ(parts, one);
  }
  Bytes a(64), b(64);
  ASSERT_EQ(p11->C_GenerateRandom(s, a.data(), a.size()), CKR_OK);
  ASSERT_EQ(p11->C_GenerateRandom(s, b.data(), b.size()), CKR_OK);
  // Two equal results of 64 random bytes are practically impossible, whereas buffers left
  // untouched would both be zero and equal.
  EXPECT_NE(a, b);
}

TEST_F(TokenTest, TheMechanismListIsWhatTheKeysDo) {
  CK_ULONG n = 0;
  ASSERT_EQ(p11->C_GetMechanismList(0, nullptr, &n), CKR_OK);
  std::vector<CK_MECHANISM_TYPE> list(n);
  ASSERT_EQ(p11->C_GetMechanismList(0, list.data(), &n), CKR_OK);
  // These must be in the list; it may hold more, and the loop further down tries whatever it
  // contains.
  for (CK_MECHANISM_TYPE m : {CKM_ECDSA, CKM_ECDSA_SHA256, CKM_ECDSA_SHA384, CKM_ECDSA_SHA512, CKM_RSA_PKCS,
                              CKM_SHA256_RSA_PKCS, CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS, CKM_RSA_PKCS_PSS,
                              CKM_SHA256_RSA_PKCS_PSS, CKM_RSA_PKCS_OAEP, CKM_EDDSA, CKM_SHA256}) {
    EXPECT_NE(std::find(list.begin(), list.end(), m), list.end()) << std::hex << m;
  }
  // Each one is usable as its flags say with a key of the database.
  CK_SESSION_HANDLE s = open();
  ASSERT_EQ(login(s), CKR_OK);
  const std::map<CK_ULONG, std::string> keyOfType = {{CKK_RSA, "rsa"}, {CKK_EC, "ec"}, {CKK_EC_EDWARDS, "ed"}};
  CK_RSA_PKCS_PSS_PARAMS pss{CKM_SHA256, CKG_MGF1_SHA256, 32};
  CK_RSA_PKCS_OAEP_PARAMS oaep{CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0};
  for (CK_MECHANISM_TYPE type : list) {
    CK_MECHANISM_INFO info;
    ASSERT_EQ(p11->C_GetMechanismInfo(0, type, &info), CKR_OK);
    CK_MECHANISM m{type, nullptr, 0};
    // PSS and OAEP cannot start without parameters; the other mechanisms keep the null ones.
    if (type == CKM_RSA_PKCS_PSS || type == CKM_SHA256_RSA_PKCS_PSS) m = {type, &pss, sizeof pss};
    if (type == CKM_RSA_PKCS_OAEP) m = {type, &oaep, sizeof oaep};
    if ((info.flags & CKF_DIGEST) != 0) {
      EXPECT_EQ(p11->C_DigestInit(s, &m), CKR_OK);
      // Called only to end the digest, so its result is ignored. If the operation stayed open, the
      // start for the next digest mechanism would fail.
      p11->C_DigestFinal(s, nullptr, nullptr);
      continue;
    }
    int usable = 0;
    for (const auto& k : keyOfType) {
      const CK_OBJECT_HANDLE key = object(s, k.second, CKO_PRIVATE_KEY);
      // A start is tried only if its flag is set. A mechanism that signs and decrypts can have
      // both operations open at once, so each is closed separately below.
      const bool sign = (info.flags & CKF_SIGN) != 0 && p11->C_SignInit(s, &m, key) == CKR_OK;
      const bool decrypt = (info.flags & CKF_DECRYPT) != 0 && p11->C_DecryptInit(s, &m, key) == CKR_OK;
      if (sign || decrypt) {
        ++usable;
        const CK_OBJECT_HANDLE pub = object(s, k.second, CKO_PUBLIC_KEY);
        // Only RSA keys have a modulus to measure; the curves have fixed sizes, 256 bits for the
        // EC key and 255 for Ed25519.
        const CK_ULONG bits = k.first == CKK_RSA ? ulongOf(s, pub, CKA_MODULUS_BITS) : k.first == CKK_EC ? 256 : 255;
        EXPECT_GE(bits, info.ulMinKeySize);
        EXPECT_LE(bits, info.ulMaxKeySize);
      }
      // Leave no operation behind for the next key.
      if (sign) p11->C_SignFinal(s, nullptr, nullptr);
      if (decrypt) p11->C_Decrypt(s, nullptr, 0, nullptr, nullptr);
    }
    // Exactly one key type must accept a mechanism. Zero means it is listed but does not work, two
    // that the key type is not checked.
    EXPECT_EQ(usable, 1) << std::hex << type;
  }
  CK_MECHANISM_INFO info;
  EXPECT_EQ(p11->C_GetMechanismInfo(0, CKM_MD5, &info), CKR_MECHANISM_INVALID);
}

}  // namespace
}  // namespace zeftest
