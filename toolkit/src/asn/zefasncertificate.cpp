// Certificates and their parts: SubjectPublicKeyInfo, tbsCertificate,
// Certificate, IssuerAndSerialNumber.
//
//   Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signatureValue BIT STRING }
//   TBSCertificate ::= SEQUENCE {
//       version [0] EXPLICIT INTEGER OPTIONAL, serialNumber INTEGER, signature AlgorithmIdentifier,
//       issuer Name, validity SEQUENCE { notBefore Time, notAfter Time }, subject Name,
//       subjectPublicKeyInfo, issuerUniqueID [1] IMPLICIT OPTIONAL,
//       subjectUniqueID [2] IMPLICIT OPTIONAL, extensions [3] EXPLICIT OPTIONAL }
#include "asnsupport.h"
#include "zef/zefasn.h"

namespace {

// Checks DER certificates and their parts against the expected structure and keeps the encoded
// bytes themselves as the object's value. ZEFASNCertificate parses once: readCertificate and
// readTBS find the parts, decode turns them into offsets, and the getters cut the parts out of
// der_ with no second parse. The other types here check the structure and store the bytes. An
// IssuerAndSerialNumber comes from two objects, from its own encoding, or directly from the bytes
// of a certificate.
const char kSource[] = "./toolkit/src/asn/zefasncertificate";

// The elements refer to the bytes being parsed and do not own them, so a TBSParts is of use only
// while that input buffer lives.
struct TBSParts {
  ZEFDERElement serial, issuer, subject, spki;
  int64_t notBefore = 0, notAfter = 0;
};

struct CertParts {
  ZEFDERElement tbs, signature;
  TBSParts t;
};

// Reads the contents of a tbsCertificate.
TBSParts readTBS(ZEFDERReader& tbs) {
  TBSParts p;
  // The version is optional and its tag alone tells whether it is there. The number is checked for
  // its form and then dropped.
  if (tbs.peekIs(zef_der::contextConstructed(0))) {
    ZEFDERReader version = tbs.readConstructed(zef_der::contextConstructed(0));
    version.readInteger(true);
    version.finish();
  }
  // Serial numbers of certificates in use are not always minimal.
  p.serial = tbs.readInteger(false);
  zef_asn::readAlgorithmIdentifier(tbs);
  // read keeps the whole element, header included, for the caller; enter then opens a second
  // reader on its contents for the check. Subject and key below follow the same two steps.
  p.issuer = tbs.read(zef_der::kSequence);
  ZEFDERReader issuer = tbs.enter(p.issuer);
  zef_asn::checkName(issuer);
  ZEFDERReader validity = tbs.readConstructed(zef_der::kSequence);
  p.notBefore = validity.readTime();
  p.notAfter = validity.readTime();
  validity.finish();
  p.subject = tbs.read(zef_der::kSequence);
  ZEFDERReader subject = tbs.enter(p.subject);
  zef_asn::checkName(subject);
  p.spki = tbs.read(zef_der::kSequence);
  ZEFDERReader spki = tbs.enter(p.spki);
  zef_asn::checkSubjectPublicKeyInfo(spki);
  // The optional trailing fields, each at most once and in order.
  if (tbs.peekIs(zef_der::contextPrimitive(1)) || tbs.peekIs(zef_der::contextConstructed(1))) tbs.read();
  if (tbs.peekIs(zef_der::contextPrimitive(2)) || tbs.peekIs(zef_der::contextConstructed(2))) tbs.read();
  if (tbs.peekIs(zef_der::contextConstructed(3))) {
    ZEFDERReader explicitTag = tbs.readConstructed(zef_der::contextConstructed(3));
    // The [3] wrapper holds exactly one SEQUENCE, so it can be finished before the extensions are
    // walked. Each extension must be a SEQUENCE; its inside is not looked at.
    ZEFDERReader extensions = explicitTag.readConstructed(zef_der::kSequence);
    explicitTag.finish();
    while (!extensions.atEnd()) extensions.read(zef_der::kSequence);
  }
  // A [1] placed after a [2], or a second [3], matched none of the tests above and is still unread
  // here, so the certificate is refused.
  tbs.finish();
  return p;
}

// The outer reader is finished before anything inside is parsed, so bytes after the certificate
// are refused first. The returned elements point into der.
CertParts readCertificate(const uint8_t* der, size_t length) {
  ZEFDERReader in(der, length);
  ZEFDERReader cert = in.readConstructed(zef_der::kSequence);
  in.finish();
  CertParts p;
  // Kept with identifier and length, because an X.509 signature is computed over the complete
  // encoding of this element.
  p.tbs = cert.read(zef_der::kSequence);
  ZEFDERReader tbs = cert.enter(p.tbs);
  p.t = readTBS(tbs);
  zef_asn::readAlgorithmIdentifier(cert);
  p.signature = cert.read(zef_der::kBitString);
  zef_asn::checkBitString(cert, p.signature);
  cert.finish();
  return p;
}

// Guards the getters against an object that has no bytes yet, for which offsets into der_ would
// mean nothing. The text in what names the object in the message.
void requireContent(const ZEFBuffer& der, const char* what) {
  if (der.isEmpty()) ZEF_ASN_THROW(kSource, zef_err::kASNMissing, std::string("empty ") + what);
}

}  // namespace

// --- ZEFASNSubjectPublicKeyInfo ------------------------------------------

bool ZEFASNSubjectPublicKeyInfo::isKindOf(const ZEFString& name) const {
  // Each class answers for its own name and passes other names up, here to ZEFASNRawObject and
  // from there to ZEFASNObject, so the name of an ancestor matches too.
  return name == getClassName() || ZEFASNRawObject::isKindOf(name);
}

void ZEFASNSubjectPublicKeyInfo::decode(const uint8_t* der, size_t length) {
  ZEFDERReader in(der, length);
  ZEFDERReader spki = in.readConstructed(zef_der::kSequence);
  in.finish();
  zef_asn::checkSubjectPublicKeyInfo(spki);
  // Stored last: when a check above throws, the object keeps its earlier value.
  der_.set(der, length);
}

std::unique_ptr<ZEFASNObject> ZEFASNSubjectPublicKeyInfo::clone() const {
  return std::make_unique<ZEFASNSubjectPublicKeyInfo>(*this);
}

// --- ZEFASNTBSCertificate -------------------------------------------------

bool ZEFASNTBSCertificate::isKindOf(const ZEFString& name) const {
  return name == getClassName() || ZEFASNRawObject::isKindOf(name);
}

void ZEFASNTBSCertificate::decode(const uint8_t* der, size_t length) {
  ZEFDERReader in(der, length);
  ZEFDERReader tbs = in.readConstructed(zef_der::kSequence);
  in.finish();
  // Called for its checks alone; the parts it returns are not kept.
  readTBS(tbs);
  der_.set(der, length);
}

std::unique_ptr<ZEFASNObject> ZEFASNTBSCertificate::clone() const {
  return std::make_unique<ZEFASNTBSCertificate>(*this);
}

// --- ZEFASNCertificate ----------------------------------------------------

bool ZEFASNCertificate::isKindOf(const ZEFString& name) const {
  return name == getClassName() || ZEFASNRawObject::isKindOf(name);
}

void ZEFASNCertificate::decode(const uint8_t* der, size_t length) {
  // The parse, with its many ways to throw, is complete before the first member changes, so
  // refused input does not leave new offsets beside old bytes.
  const CertParts p = readCertificate(der, length);
  // Offsets, not pointers, are kept, so that they hold for der_ wherever its bytes lie, also in a
  // copy of the object. An issuer 50 bytes after der gets offset 50 and is later read at
  // der_.getData() + 50.
  auto span = [der](const uint8_t* at, size_t n) { return Span{static_cast<size_t>(at - der), n}; };
  tbs_ = span(p.tbs.data, p.tbs.size());
  signature_ = span(p.signature.data, p.signature.size());
  // The serial number is recorded twice: the whole element for getPartBytes and the contents for
  // getSerialNumber. For 02 02 12 34 the first span has 4 bytes, the second the last 2.
  serial_ = span(p.t.serial.data, p.t.serial.size());
  serialContent_ = span(p.t.serial.content(), p.t.serial.contentLength);
  issuer_ = span(p.t.issuer.data, p.t.issuer.size());
  subject_ = span(p.t.subject.data, p.t.subject.size());
  spki_ = span(p.t.spki.data, p.t.spki.size());
  notBefore_ = p.t.notBefore;
  notAfter_ = p.t.notAfter;
  der_.set(der, length);
}

std::unique_ptr<ZEFASNObject> ZEFASNCertificate::clone() const { return std::make_unique<ZEFASNCertificate>(*this); }

// The parts were checked when the certificate was decoded: they are handed
// out as slices of its bytes. Inline, so that its instances stay inside the
// library.
template <class Part>
inline Part ZEFASNCertificate::slice(const Span& span) const {
  requireContent(der_, "certificate");
  Part part;
  adopt(part, der_.getData() + span.offset, span.length);
  return part;
}

ZEFASNTBSCertificate ZEFASNCertificate::getTBSCertificate() const { return slice<ZEFASNTBSCertificate>(tbs_); }

ZEFASNBitString ZEFASNCertificate::getSignatureValue() const { return slice<ZEFASNBitString>(signature_); }

// Does not go through slice, because ZEFASNInteger holds contents octets, not a whole element. Its
// decode would also refuse a non-minimal serial number such as 00 01, which readTBS accepts;
// fromContent takes the octets as they are.
ZEFASNInteger ZEFASNCertificate::getSerialNumber() const {
  requireContent(der_, "certificate");
  return ZEFASNInteger::fromContent(der_.getData() + serialContent_.offset, serialContent_.length);
}

ZEFASNX500Name ZEFASNCertificate::getIssuer() const { return slice<ZEFASNX500Name>(issuer_); }

ZEFASNX500Name ZEFASNCertificate::getSubject() const { return slice<ZEFASNX500Name>(subject_); }

ZEFASNSubjectPublicKeyInfo ZEFASNCertificate::getSubjectPublicKeyInfo() const {
  return slice<ZEFASNSubjectPublicKeyInfo>(spki_);
}

// The result points into der_ with no copy, so it must not be used after this certificate is
// destroyed or decodes other bytes. The serial number comes as a whole element here, unlike in
// getSerialNumber.
ZEFASNCertificate::Bytes ZEFASNCertificate::getPartBytes(Part part) const {
  requireContent(der_, "certificate");
  Span s;
  switch (part) {
    case Part::TBSCertificate:
      s = tbs_;
      break;
    case Part::SignatureValue:
      s = signature_;
      break;
    case Part::SerialNumber:
      s = serial_;
      break;
    case Part::Issuer:
      s = issuer_;
      break;
    case Part::Subject:
      s = subject_;
      break;
    case Part::SubjectPublicKeyInfo:
      s = spki_;
      break;
  }
  return Bytes{der_.getData() + s.offset, s.length};
}

int64_t ZEFASNCertificate::getNotBefore() const {
  requireContent(der_, "certificate");
  return notBefore_;
}

int64_t ZEFASNCertificate::getNotAfter() const {
  requireContent(der_, "certificate");
  return notAfter_;
}

// --- ZEFASNIssuerAndSerialNumber ------------------------------------------

ZEFASNIssuerAndSerialNumber::ZEFASNIssuerAndSerialNumber(const ZEFASNX500Name& issuer, const ZEFASNInteger& serial) {
  // Only the issuer is tested: a default ZEFASNInteger already has one octet of contents.
  requireContent(issuer.getEncoded(), "issuer name");
  ZEFFastBuffer content;
  issuer.encode(content);
  serial.encode(content);
  ZEFFastBuffer out;
  // The contents are gathered first because the header states their length. An issuer of 30 bytes
  // and a serial number of 3 give the header 30 21 and 35 bytes in all.
  ZEFDERWriter::appendElement(out, zef_der::kSequence, content);
  der_ = out.toBuffer();
}

bool ZEFASNIssuerAndSerialNumber::isKindOf(const ZEFString& name) const {
  return name == getClassName() || ZEFASNRawObject::isKindOf(name);
}

void ZEFASNIssuerAndSerialNumber::decode(const uint8_t* der, size_t length) {
  ZEFDERReader in(der, length);
  ZEFDERReader ias = in.readConstructed(zef_der::kSequence);
  in.finish();
  ZEFDERReader issuer = ias.readConstructed(zef_der::kSequence);
  zef_asn::checkName(issuer);
  // As lenient as readTBS about non-minimal serial numbers; otherwise issuerAndSerialNumberOf
  // would fail in its closing decode for a certificate that was itself accepted.
  ias.readInteger(false);
  ias.finish();
  der_.set(der, length);
}

std::unique_ptr<ZEFASNObject> ZEFASNIssuerAndSerialNumber::clone() const {
  return std::make_unique<ZEFASNIssuerAndSerialNumber>(*this);
}

namespace zef_asn {

// The IssuerAndSerialNumber of a certificate, made of its own element bytes.
ZEFASNIssuerAndSerialNumber issuerAndSerialNumberOf(const ZEFBuffer& certificate) {
  requireContent(certificate, "certificate");
  const CertParts p = readCertificate(certificate.getData(), certificate.getLength());
  ZEFFastBuffer content;
  // Both elements are copied byte for byte, not rebuilt, so they compare equal to those in the
  // certificate even when the serial number is not minimal.
  content.append(p.t.issuer.data, p.t.issuer.size());
  content.append(p.t.serial.data, p.t.serial.size());
  ZEFFastBuffer out;
  ZEFDERWriter::appendElement(out, zef_der::kSequence, content);
  ZEFASNIssuerAndSerialNumber ias;
  ias.decode(out.getData(), out.getLength());
  return ias;
}

}  // namespace zef_asn
