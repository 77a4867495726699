// Small helpers of the index tests: keys from text, fields with given keys.
#ifndef ZEF_TESTS_INDEXES_INDEXTESTUTIL_H
#define ZEF_TESTS_INDEXES_INDEXTESTUTIL_H

#include <cstdint>
#include <string>

#include "filedbcrlrecordfields.h"
#include "filedbkeypairrecordfields.h"
#include "filedbkeyrecordfields.h"
#include "zef/zefbuffer.h"

namespace indextest {

// The length is passed along with the data, so empty text gives an empty key and zero bytes inside
// the text count.
inline ZEFBuffer key(const std::string& text) { return ZEFBuffer(text.data(), text.size()); }

// Key-record fields whose keys are the given texts.
struct KeyKeys {
  // The tests fill this struct by position. Swapping two of the text members would still compile
  // but would silently put keys into the wrong indexes.
  uint32_t id;
  std::string label, signature, tbs, subject, publicKey, issuerSerial;
};
// The encoding and the issuer's record ID keep their defaults, so these fields suit index tests
// but do not describe a complete slot.
inline FileDBKeyRecordFields keyFields(const KeyKeys& k) {
  FileDBKeyRecordFields f;
  f.recordFlag = 1;
  f.recordID = k.id;
  f.label = key(k.label);
  f.signatureHash = key(k.signature);
  f.unsignedCertHash = key(k.tbs);
  f.subjectNameHash = key(k.subject);
  f.subjectPublicKeyInfoHash = key(k.publicKey);
  f.issuerAndSerialNumberHash = key(k.issuerSerial);
  return f;
}

inline FileDBKeyPairRecordFields keyPairFields(uint32_t id, const std::string& label, const std::string& publicKey) {
  FileDBKeyPairRecordFields f;
  f.recordFlag = 1;
  f.recordID = id;
  f.label = key(label);
  f.subjectPublicKeyInfoHash = key(publicKey);
  return f;
}

// Label, signature, tbs and issuer are all plain strings, so the compiler cannot catch arguments
// given in the wrong order.
inline FileDBCRLRecordFields crlFields(uint32_t id, const std::string& label, const std::string& signature,
                                       const std::string& tbs, const std::string& issuer) {
  FileDBCRLRecordFields f;
  f.recordFlag = 1;
  f.recordID = id;
  f.label = key(label);
  f.signatureHash = key(signature);
  f.unsignedCRLHash = key(tbs);
  f.issuerNameHash = key(issuer);
  return f;
}

}  // namespace indextest

#endif  // ZEF_TESTS_INDEXES_INDEXTESTUTIL_H
