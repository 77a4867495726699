/*
 * Turns one stored record, a DER certificate that may have a key, into PKCS#11 objects. objectsOf
 * drives the work: it decodes the certificate, builds the attributes the objects share, and for a
 * record with a key takes the key type, public attributes and mechanisms from publicPartsOf.
 * Attribute values are raw bytes in a map, so numbers and booleans go through ulongValue and
 * boolValue first. Key attributes come from the certificate alone, so the private key object
 * carries no secret components. Failures are thrown as ZEFException, which keyTypeOf turns into
 * false.
 */
#include "objects.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "openssl.h"
#include "zef/zeferrors.h"
#include "zef/zefexception.h"

namespace zefpkcs11 {

namespace {
constexpr const char* kSource = "./pkcs11/src/objects";

// Runs an OpenSSL i2d function twice: with a null output it only returns the length, then it
// writes into a buffer of exactly that size.
template <class T, int (*Encode)(const T*, unsigned char**)>
Bytes derOf(const T* object) {
  const int length = Encode(object, nullptr);
  if (length <= 0) throw ZEFException(kSource, __LINE__, zef_err::kCrypto, "DER encoding failed");
  Bytes out(static_cast<size_t>(length));
  // The encoder advances the pointer it is given, so it gets this copy.
  unsigned char* p = out.data();
  Encode(object, &p);
  return out;
}

// Returns the number as unsigned big-endian bytes without leading zeros, so an exponent of 65537
// becomes 01 00 01.
Bytes bignumParam(EVP_PKEY* key, const char* name) {
  // Must start as null: OpenSSL then allocates the number, and this function has to free it.
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) throw ZEFException(kSource, __LINE__, zef_err::kCrypto, name);
  Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

// DER OCTET STRING around the public key bits, as CKA_EC_POINT holds them.
Bytes octetString(const unsigned char* data, int length) {
  std::unique_ptr<ASN1_OCTET_STRING, decltype(&ASN1_OCTET_STRING_free)> os(ASN1_OCTET_STRING_new(),
                                                                           ASN1_OCTET_STRING_free);
  ASN1_OCTET_STRING_set(os.get(), data, length);
  // Adds tag and length: a 65-byte uncompressed P-256 point becomes 67 bytes, starting 04 41.
  return derOf<ASN1_OCTET_STRING, i2d_ASN1_OCTET_STRING>(os.get());
}

// Key type, public attributes and the mechanisms a key of this type allows.
struct PublicParts {
  CK_KEY_TYPE type = CKK_RSA;
  std::map<CK_ATTRIBUTE_TYPE, Bytes> attributes;
  std::vector<CK_MECHANISM_TYPE> mechanisms;
};

// The key, bits and algorithm pointers used here are borrowed from the certificate, so nothing is
// freed and the results are copied into parts. Throws for an undecodable key, a curve that is not
// named, and any type other than RSA, EC or Ed25519.
PublicParts publicPartsOf(X509* cert) {
  PublicParts parts;
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (key == nullptr) throw ZEFException(kSource, __LINE__, zef_err::kDERMalformed, "public key not decodable");
  const int id = EVP_PKEY_get_base_id(key);
  X509_PUBKEY* xpub = X509_get_X509_PUBKEY(cert);
  const unsigned char* bits = nullptr;
  int bitsLength = 0;
  X509_ALGOR* algorithm = nullptr;
  X509_PUBKEY_get0_param(nullptr, &bits, &bitsLength, &algorithm, xpub);
  if (id == EVP_PKEY_RSA) {
    parts.type = CKK_RSA;
    parts.attributes[CKA_MODULUS] = bignumParam(key, OSSL_PKEY_PARAM_RSA_N);
    parts.attributes[CKA_PUBLIC_EXPONENT] = bignumParam(key, OSSL_PKEY_PARAM_RSA_E);
    parts.attributes[CKA_MODULUS_BITS] = ulongValue(static_cast<CK_ULONG>(EVP_PKEY_get_bits(key)));
    parts.mechanisms = {CKM_RSA_PKCS,     CKM_SHA256_RSA_PKCS,     CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS,
                        CKM_RSA_PKCS_PSS, CKM_SHA256_RSA_PKCS_PSS, CKM_RSA_PKCS_OAEP};
  } else if (id == EVP_PKEY_EC) {
    parts.type = CKK_EC;
    const void* curve = nullptr;
    int paramType = 0;
    X509_ALGOR_get0(nullptr, &paramType, &curve, algorithm);
    // Only an object identifier can be encoded below; explicit curve parameters would arrive as
    // another ASN.1 type, and the cast would then be wrong.
    if (paramType != V_ASN1_OBJECT) throw ZEFException(kSource, __LINE__, zef_err::kDERMalformed, "not a named curve");
    parts.attributes[CKA_EC_PARAMS] = derOf<ASN1_OBJECT, i2d_ASN1_OBJECT>(static_cast<const ASN1_OBJECT*>(curve));
    parts.attributes[CKA_EC_POINT] = octetString(bits, bitsLength);
    parts.mechanisms = {CKM_ECDSA, CKM_ECDSA_SHA256, CKM_ECDSA_SHA384, CKM_ECDSA_SHA512};
  } else if (id == EVP_PKEY_ED25519) {
    parts.type = CKK_EC_EDWARDS;
    // Ed25519 keys have no algorithm parameters in the certificate, so the identifier comes from
    // OpenSSL's own table.
    parts.attributes[CKA_EC_PARAMS] = derOf<ASN1_OBJECT, i2d_ASN1_OBJECT>(OBJ_nid2obj(NID_ED25519));
    parts.attributes[CKA_EC_POINT] = octetString(bits, bitsLength);
    parts.mechanisms = {CKM_EDDSA};
  } else {
    throw ZEFException(kSource, __LINE__, zef_err::kDERMalformed, "key type not offered");
  }
  parts.attributes[CKA_PUBLIC_KEY_INFO] = derOf<X509_PUBKEY, i2d_X509_PUBKEY>(xpub);
  return parts;
}

// Packs the mechanisms as a native array, the layout PKCS#11 gives this attribute; with 8-byte
// values the four ECDSA entries take 32 bytes.
Bytes mechanismList(const std::vector<CK_MECHANISM_TYPE>& m) {
  return bytesOf(m.data(), m.size() * sizeof(CK_MECHANISM_TYPE));
}
}  // namespace

// Keeps the native width and byte order of CK_ULONG, unlike the big-endian output of bignumParam.
Bytes ulongValue(CK_ULONG v) { return bytesOf(&v, sizeof v); }
Bytes boolValue(bool v) {
  const CK_BBOOL b = v ? CK_TRUE : CK_FALSE;
  return bytesOf(&b, sizeof b);
}
Bytes bytesOf(const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  return Bytes(p, p + length);
}

// Null means the attribute is absent, while an empty value, such as CKA_START_DATE, gives a valid
// pointer. The pointer refers into the map and lives only as long as that entry.
const Bytes* Object::attribute(CK_ATTRIBUTE_TYPE type) const {
  auto it = attributes.find(type);
  return it == attributes.end() ? nullptr : &it->second;
}

// Puts the record id above two bits for the class, so record 5 gives 21 for the certificate, 22
// for the private key and 23 for any other class. The kind is never 0, so even record 0 avoids the
// invalid handle 0.
CK_OBJECT_HANDLE handleOf(uint32_t recordId, CK_OBJECT_CLASS objectClass) {
  CK_ULONG kind = objectClass == CKO_CERTIFICATE ? 1 : objectClass == CKO_PRIVATE_KEY ? 2 : 3;
  return (static_cast<CK_OBJECT_HANDLE>(recordId) << 2) | kind;
}

// Judges by attribute type alone. Certificate objects also keep their DER under CKA_VALUE, so a
// caller has to consider the object class as well.
bool isSensitiveAttribute(CK_ATTRIBUTE_TYPE type) {
  switch (type) {
    case CKA_VALUE:
    case CKA_PRIVATE_EXPONENT:
    case CKA_PRIME_1:
    case CKA_PRIME_2:
    case CKA_EXPONENT_1:
    case CKA_EXPONENT_2:
    case CKA_COEFFICIENT:
      return true;
    default:
      return false;
  }
}

// On false, type keeps its old value, because it is assigned only after publicPartsOf has
// succeeded.
bool keyTypeOf(const Bytes& certificate, CK_KEY_TYPE& type) {
  X509Ptr cert = x509Of(certificate);
  if (!cert) return false;
  try {
    type = publicPartsOf(cert.get()).type;
    return true;
  } catch (const ZEFException&) {
    return false;
  }
}

// Returns the certificate first, then the private key if requested, then the public key. Without a
// key, withPrivate has no effect and the key type is not checked; with one, an unsupported type
// throws and not even the certificate is returned.
std::vector<Object> objectsOf(const KeyRecord& record, bool withPrivate, bool modifiable) {
  X509Ptr cert = x509Of(record.certificate);
  if (!cert) throw ZEFException(kSource, __LINE__, zef_err::kDERMalformed, "certificate not decodable");

  unsigned char keyId[EVP_MAX_MD_SIZE];
  unsigned int keyIdLength = 0;
  // SHA-1 of the subjectPublicKey BIT STRING's contents (RFC 5280 4.2.1.2, method 1).
  if (X509_pubkey_digest(cert.get(), EVP_sha1(), keyId, &keyIdLength) != 1) {
    throw ZEFException(kSource, __LINE__, zef_err::kCrypto, "key identifier");
  }
  // The same id goes into all objects of the record, which lets an application match a certificate
  // to its keys.
  const Bytes id = bytesOf(keyId, keyIdLength);
  const Bytes label = bytesOf(record.label);
  const Bytes subject = derOf<X509_NAME, i2d_X509_NAME>(X509_get_subject_name(cert.get()));

  std::map<CK_ATTRIBUTE_TYPE, Bytes> common = {
      {CKA_TOKEN, boolValue(true)},     {CKA_MODIFIABLE, boolValue(modifiable)},  {CKA_LABEL, label},
      {CKA_COPYABLE, boolValue(false)}, {CKA_DESTROYABLE, boolValue(modifiable)},
  };

  std::vector<Object> objects;
  Object c;
  c.objectClass = CKO_CERTIFICATE;
  c.attributes = common;
  // This flag also takes precedence in the category below: a trusted record that has a key is
  // still 2.
  const bool trusted = (record.flags & ZEFASNKeyRecord::Trusted) != 0;
  unsigned char sha1[20];
  unsigned int sha1Length = 0;
  // Hashes the whole certificate, not just its key; the first three bytes become the check value.
  EVP_Digest(record.certificate.data(), record.certificate.size(), sha1, &sha1Length, EVP_sha1(), nullptr);
  c.attributes.insert({
      {CKA_CLASS, ulongValue(CKO_CERTIFICATE)},
      {CKA_PRIVATE, boolValue(false)},
      {CKA_CERTIFICATE_TYPE, ulongValue(CKC_X_509)},
      {CKA_TRUSTED, boolValue(trusted)},
      // 2: authority; 1: the token user's own certificate (it has its key here).
      {CKA_CERTIFICATE_CATEGORY, ulongValue(trusted         ? 2
                                            : record.hasKey ? 1
                                                            : 0)},
      {CKA_CHECK_VALUE, bytesOf(sha1, 3)},
      {CKA_START_DATE, Bytes()},
      {CKA_END_DATE, Bytes()},
      {CKA_SUBJECT, subject},
      {CKA_ID, id},
      {CKA_ISSUER, derOf<X509_NAME, i2d_X509_NAME>(X509_get_issuer_name(cert.get()))},
      {CKA_SERIAL_NUMBER, derOf<ASN1_INTEGER, i2d_ASN1_INTEGER>(X509_get0_serialNumber(cert.get()))},
      {CKA_VALUE, record.certificate},
      {CKA_URL, Bytes()},
      {CKA_HASH_OF_SUBJECT_PUBLIC_KEY, id},
      {CKA_HASH_OF_ISSUER_PUBLIC_KEY, Bytes()},
      {CKA_JAVA_MIDP_SECURITY_DOMAIN, ulongValue(0)},
      {CKA_NAME_HASH_ALGORITHM, ulongValue(CKM_SHA_1)},
  });
  c.recordId = record.id;
  c.handle = handleOf(record.id, CKO_CERTIFICATE);
  objects.push_back(std::move(c));
  if (!record.hasKey) return objects;

  PublicParts parts = publicPartsOf(cert.get());
  // Only RSA keys are marked for encryption and decryption; EC and Ed25519 keys just sign and
  // verify.
  const bool rsa = parts.type == CKK_RSA;
  std::map<CK_ATTRIBUTE_TYPE, Bytes> key = common;
  key.insert(parts.attributes.begin(), parts.attributes.end());
  // CKA_LOCAL is false, meaning not generated on the token, so the generation mechanism has to be
  // reported as unavailable.
  key.insert({
      {CKA_KEY_TYPE, ulongValue(parts.type)},
      {CKA_ID, id},
      {CKA_SUBJECT, subject},
      {CKA_START_DATE, Bytes()},
      {CKA_END_DATE, Bytes()},
      {CKA_DERIVE, boolValue(false)},
      {CKA_LOCAL, boolValue(false)},
      {CKA_KEY_GEN_MECHANISM, ulongValue(CK_UNAVAILABLE_INFORMATION)},
      {CKA_ALLOWED_MECHANISMS, mechanismList(parts.mechanisms)},
  });

  if (withPrivate) {
    Object k;
    k.objectClass = CKO_PRIVATE_KEY;
    k.keyType = parts.type;
    // Copied rather than moved, since the public key below starts from the same map.
    k.attributes = key;
    k.attributes.insert({
        {CKA_CLASS, ulongValue(CKO_PRIVATE_KEY)},
        {CKA_PRIVATE, boolValue(true)},
        {CKA_SENSITIVE, boolValue(true)},
        {CKA_ALWAYS_SENSITIVE, boolValue(false)},
        {CKA_EXTRACTABLE, boolValue(false)},
        {CKA_NEVER_EXTRACTABLE, boolValue(false)},
        {CKA_ALWAYS_AUTHENTICATE, boolValue(false)},
        {CKA_WRAP_WITH_TRUSTED, boolValue(false)},
        {CKA_DECRYPT, boolValue(rsa)},
        {CKA_SIGN, boolValue(true)},
        {CKA_SIGN_RECOVER, boolValue(false)},
        {CKA_UNWRAP, boolValue(false)},
    });
    k.recordId = record.id;
    k.handle = handleOf(record.id, CKO_PRIVATE_KEY);
    objects.push_back(std::move(k));
  }

  Object p;
  p.objectClass = CKO_PUBLIC_KEY;
  p.keyType = parts.type;
  p.attributes = key;
  // The public key is the certificate's; it goes with the record.
  p.attributes[CKA_DESTROYABLE] = boolValue(false);
  // Inserting into a map keeps entries already present, which is why CKA_DESTROYABLE, set through
  // the common attributes, is overwritten by assignment above.
  p.attributes.insert({
      {CKA_CLASS, ulongValue(CKO_PUBLIC_KEY)},
      {CKA_PRIVATE, boolValue(false)},
      {CKA_TRUSTED, boolValue(false)},
      {CKA_ENCRYPT, boolValue(rsa)},
      {CKA_VERIFY, boolValue(true)},
      {CKA_VERIFY_RECOVER, boolValue(false)},
      {CKA_WRAP, boolValue(false)},
  });
  p.recordId = record.id;
  p.handle = handleOf(record.id, CKO_PUBLIC_KEY);
  objects.push_back(std::move(p));
  return objects;
}

}  // namespace zefpkcs11
