// The token's objects: each key-table record shows as a certificate, and
// when it holds a key, as a private key (after login) and a public key.
//
// Attribute values are computed once, when the records are read, from the
// certificate alone; the private key stays encrypted in the record.
#ifndef ZEFKEYDB_PKCS11_OBJECTS_H
#define ZEFKEYDB_PKCS11_OBJECTS_H

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "zef/zefasn.h"

namespace zefpkcs11 {

using Bytes = std::vector<uint8_t>;

// A key-table record as the token keeps it in memory.
struct KeyRecord {
  uint32_t id = 0;
  std::string label;
  uint32_t flags = 0;
  Bytes certificate;  // DER
  bool hasKey = false;
  ZEFASNEncryptedPrivateKeyInfo key;  // encrypted PKCS #8, as stored
};

struct Object {
  CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
  CK_OBJECT_CLASS objectClass = CKO_CERTIFICATE;
  uint32_t recordId = 0;
  CK_KEY_TYPE keyType = CKK_RSA;  // for keys
  std::map<CK_ATTRIBUTE_TYPE, Bytes> attributes;

  bool isPrivate() const { return objectClass == CKO_PRIVATE_KEY; }
  const Bytes* attribute(CK_ATTRIBUTE_TYPE type) const;
};

// Handles are stable while a record exists: the record identifier and the
// object's kind, so a reading of the files again keeps them.
CK_OBJECT_HANDLE handleOf(uint32_t recordId, CK_OBJECT_CLASS objectClass);

// The objects of a record; the private key only when withPrivate. Throws
// ZEFException 579001 when the certificate's public key cannot be decoded.
std::vector<Object> objectsOf(const KeyRecord& record, bool withPrivate, bool modifiable);

// Attributes that a private key never reveals.
bool isSensitiveAttribute(CK_ATTRIBUTE_TYPE type);

// The key type of a certificate's public key (CKK_RSA, CKK_EC, CKK_EC_EDWARDS),
// false for any other.
bool keyTypeOf(const Bytes& certificate, CK_KEY_TYPE& type);

Bytes ulongValue(CK_ULONG v);
Bytes boolValue(bool v);
Bytes bytesOf(const void* data, size_t length);
inline Bytes bytesOf(const std::string& s) { return bytesOf(s.data(), s.size()); }

}  // namespace zefpkcs11

#endif  // ZEFKEYDB_PKCS11_OBJECTS_H
