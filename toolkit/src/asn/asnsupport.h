// Helpers shared by the ASN.1 sources of the toolkit (not installed).
#ifndef ZEF_ASN_ASNSUPPORT_H
#define ZEF_ASN_ASNSUPPORT_H

#include <string>

#include "zef/zefasn.h"
#include "zef/zefder.h"
#include "zef/zeferrors.h"
#include "zef/zefexception.h"

// Throws a toolkit exception raised at the calling line of the given source.
#define ZEF_ASN_THROW(source, code, message) throw ZEFException((source), __LINE__, (code), (message))

namespace zef_asn {

// The parts of a Name element are checked: SEQUENCE OF SET OF SEQUENCE
// { OBJECT IDENTIFIER, value }, each SET non-empty, nothing trailing.
void checkName(ZEFDERReader& name);

// AlgorithmIdentifier ::= SEQUENCE { OBJECT IDENTIFIER, parameters ANY OPTIONAL }
void readAlgorithmIdentifier(ZEFDERReader& in);

// SubjectPublicKeyInfo ::= SEQUENCE { AlgorithmIdentifier, BIT STRING }
void checkSubjectPublicKeyInfo(ZEFDERReader& spki);

// A BIT STRING's contents: unused-bits octet 0..7, 0 when empty, and the
// unused bits of the last octet zero.
void checkBitString(ZEFDERReader& in, const ZEFDERElement& e);

// SEQUENCE { issuer Name, serialNumber INTEGER } of the certificate's own
// element bytes. Throws 579012 for an empty certificate.
ZEFASNIssuerAndSerialNumber issuerAndSerialNumberOf(const ZEFBuffer& certificate);

// The object of type T decoded from a whole element (identifier, length and
// contents); throws what T's decode throws.
template <class T>
T decodeElement(const ZEFDERElement& e) {
  T object;
  object.decode(e.data, e.size());
  return object;
}

}  // namespace zef_asn

#endif  // ZEF_ASN_ASNSUPPORT_H
