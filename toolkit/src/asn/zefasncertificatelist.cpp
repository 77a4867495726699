// Certificate revocation lists and certification requests.
//
//   CertificateList ::= SEQUENCE { tbsCertList, signatureAlgorithm, signatureValue BIT STRING }
//   TBSCertList ::= SEQUENCE {
//       version INTEGER OPTIONAL, signature AlgorithmIdentifier, issuer Name,
//       thisUpdate Time, nextUpdate Time OPTIONAL,
//       revokedCertificates SEQUENCE OF SEQUENCE {
//           userCertificate INTEGER, revocationDate Time, crlEntryExtensions OPTIONAL } OPTIONAL,
//       crlExtensions [0] EXPLICIT Extensions OPTIONAL }
//   CertificationRequest ::= SEQUENCE {
//       certificationRequestInfo SEQUENCE {
//           version INTEGER, subject Name, subjectPKInfo, attributes [0] IMPLICIT SET OF OPTIONAL },
//       signatureAlgorithm, signature BIT STRING }
#include "asnsupport.h"
#include "zef/zefasn.h"

namespace {

// Checks DER revocation lists and certification requests and hands out their parts. readCRL and
// readRequest walk the structure and return elements that point into the input; decode runs them
// for their checks and then stores the bytes. Unlike a certificate, these objects remember no
// offsets: each getter of a part or time parses der_ again and picks one result. The cost of a
// getter on a CRL therefore grows with the number of revoked entries.
const char kSource[] = "./toolkit/src/asn/zefasncertificatelist";

// nextUpdate stays 0 when the list does not carry one, and getNextUpdate passes that 0 on.
struct TBSCertListParts {
  ZEFDERElement issuer;
  int64_t thisUpdate = 0, nextUpdate = 0;
};

struct CRLParts {
  ZEFDERElement tbs, signature;
  TBSCertListParts t;
};

// A Time is either of two types, so both tags are tried. Peeking consumes nothing, which lets the
// caller leave an absent nextUpdate alone.
bool peekTime(const ZEFDERReader& in) { return in.peekIs(zef_der::kUTCTime) || in.peekIs(zef_der::kGeneralizedTime); }

TBSCertListParts readTBSCertList(ZEFDERReader& tbs) {
  TBSCertListParts p;
  // The version is a bare INTEGER here, not wrapped in [0] as in a certificate. The field after it
  // is a SEQUENCE, so the tag settles whether a version is present.
  if (tbs.peekIs(zef_der::kInteger)) tbs.readInteger(true);
  zef_asn::readAlgorithmIdentifier(tbs);
  p.issuer = tbs.read(zef_der::kSequence);
  ZEFDERReader issuer = tbs.enter(p.issuer);
  zef_asn::checkName(issuer);
  p.thisUpdate = tbs.readTime();
  if (peekTime(tbs)) p.nextUpdate = tbs.readTime();
  // The revoked entries are a SEQUENCE and the extensions a [0], so the tag tells which optional
  // field comes next. A present but empty list of entries passes, since the loop then does not
  // run.
  if (tbs.peekIs(zef_der::kSequence)) {
    ZEFDERReader revoked = tbs.readConstructed(zef_der::kSequence);
    while (!revoked.atEnd()) {
      ZEFDERReader entry = revoked.readConstructed(zef_der::kSequence);
      // Not held to the minimal form, so that a list can name the serial numbers that certificates
      // are allowed to have.
      entry.readInteger(false);
      entry.readTime();
      // After the date, at most one more SEQUENCE may follow; anything of another type, or a
      // second element, is refused.
      if (!entry.atEnd()) entry.read(zef_der::kSequence);
      entry.finish();
    }
  }
  if (tbs.peekIs(zef_der::contextConstructed(0))) {
    ZEFDERReader explicitTag = tbs.readConstructed(zef_der::contextConstructed(0));
    // The wrapper must hold one SEQUENCE and nothing else. The single extensions in it are not
    // opened.
    explicitTag.read(zef_der::kSequence);
    explicitTag.finish();
  }
  tbs.finish();
  return p;
}

// The elements returned point into der, so a caller has to use them while those bytes are
// unchanged.
CRLParts readCRL(const uint8_t* der, size_t length) {
  ZEFDERReader in(der, length);
  ZEFDERReader crl = in.readConstructed(zef_der::kSequence);
  in.finish();
  CRLParts p;
  p.tbs = crl.read(zef_der::kSequence);
  ZEFDERReader tbs = crl.enter(p.tbs);
  p.t = readTBSCertList(tbs);
  zef_asn::readAlgorithmIdentifier(crl);
  p.signature = crl.read(zef_der::kBitString);
  zef_asn::checkBitString(crl, p.signature);
  crl.finish();
  return p;
}

struct RequestParts {
  ZEFDERElement subject, spki;
};

// The request info is entered directly, and not kept as an element, since only the subject and the
// key inside it are handed on.
RequestParts readRequest(const uint8_t* der, size_t length) {
  ZEFDERReader in(der, length);
  ZEFDERReader req = in.readConstructed(zef_der::kSequence);
  in.finish();
  RequestParts p;
  ZEFDERReader info = req.readConstructed(zef_der::kSequence);
  // Unlike in a certificate or CRL, the version is mandatory here.
  info.readInteger(true);
  p.subject = info.read(zef_der::kSequence);
  ZEFDERReader subject = info.enter(p.subject);
  zef_asn::checkName(subject);
  p.spki = info.read(zef_der::kSequence);
  ZEFDERReader spki = info.enter(p.spki);
  zef_asn::checkSubjectPublicKeyInfo(spki);
  // The tag is IMPLICIT: [0] takes the place of the SET identifier, so the attributes follow
  // directly inside it. The EXPLICIT [0] of a CRL wraps a further SEQUENCE instead.
  if (info.peekIs(zef_der::contextConstructed(0))) {
    ZEFDERReader attributes = info.readConstructed(zef_der::contextConstructed(0));
    while (!attributes.atEnd()) {
      ZEFDERReader attribute = attributes.readConstructed(zef_der::kSequence);
      attribute.readOID();
      // The values of an attribute must form one SET, which is not opened.
      attribute.read(zef_der::kSet);
      attribute.finish();
    }
  }
  info.finish();
  zef_asn::readAlgorithmIdentifier(req);
  ZEFDERElement signature = req.read(zef_der::kBitString);
  zef_asn::checkBitString(req, signature);
  req.finish();
  return p;
}

// Lets the getters report an object without bytes as missing, before the parser would see an input
// of length 0.
void requireContent(const ZEFBuffer& der, const char* what) {
  if (der.isEmpty()) ZEF_ASN_THROW(kSource, zef_err::kASNMissing, std::string("empty ") + what);
}

}  // namespace

// --- ZEFASNTBSCertList ----------------------------------------------------

bool ZEFASNTBSCertList::isKindOf(const ZEFString& name) const {
  return name == getClassName() || ZEFASNRawObject::isKindOf(name);
}

void ZEFASNTBSCertList::decode(const uint8_t* der, size_t length) {
  ZEFDERReader in(der, length);
  ZEFDERReader tbs = in.readConstructed(zef_der::kSequence);
  in.finish();
  // Run for its checks; a throw here leaves der_ as it was.
  readTBSCertList(tbs);
  der_.set(der, length);
}

std::unique_ptr<ZEFASNObject> ZEFASNTBSCertList::clone() const { return std::make_unique<ZEFASNTBSCertList>(*this); }

// --- ZEFASNCertificateList ------------------------------------------------

bool ZEFASNCertificateList::isKindOf(const ZEFString& name) const {
  return name == getClassName() || ZEFASNRawObject::isKindOf(name);
}

void ZEFASNCertificateList::decode(const uint8_t* der, size_t length) {
  readCRL(der, length);
  der_.set(der, length);
}

std::unique_ptr<ZEFASNObject> ZEFASNCertificateList::clone() const {
  return std::make_unique<ZEFASNCertificateList>(*this);
}

ZEFASNTBSCertList ZEFASNCertificateList::getTBSCertList() const {
  requireContent(der_, "CRL");
  // The CRLParts is a temporary, but its elements point into der_, and it lives until the whole
  // expression is done. decodeElement then checks the part once more under its own type.
  return zef_asn::decodeElement<ZEFASNTBSCertList>(readCRL(der_.getData(), der_.getLength()).tbs);
}

ZEFASNBitString ZEFASNCertificateList::getSignatureValue() const {
  requireContent(der_, "CRL");
  return zef_asn::decodeElement<ZEFASNBitString>(readCRL(der_.getData(), der_.getLength()).signature);
}

ZEFASNX500Name ZEFASNCertificateList::getIssuer() const {
  requireContent(der_, "CRL");
  return zef_asn::decodeElement<ZEFASNX500Name>(readCRL(der_.getData(), der_.getLength()).t.issuer);
}

int64_t ZEFASNCertificateList::getThisUpdate() const {
  requireContent(der_, "CRL");
  return readCRL(der_.getData(), der_.getLength()).t.thisUpdate;
}

// Returns 0 for a list without nextUpdate, so a caller must test for 0 before comparing it with a
// clock.
int64_t ZEFASNCertificateList::getNextUpdate() const {
  requireContent(der_, "CRL");
  return readCRL(der_.getData(), der_.getLength()).t.nextUpdate;
}

// --- ZEFASNCertificationRequest -------------------------------------------

bool ZEFASNCertificationRequest::isKindOf(const ZEFString& name) const {
  return name == getClassName() || ZEFASNRawObject::isKindOf(name);
}

void ZEFASNCertificationRequest::decode(const uint8_t* der, size_t length) {
  // The whole request is checked, attributes and signature field included, though only the subject
  // and the key can be fetched later.
  readRequest(der, length);
  der_.set(der, length);
}

std::unique_ptr<ZEFASNObject> ZEFASNCertificationRequest::clone() const {
  return std::make_unique<ZEFASNCertificationRequest>(*this);
}

ZEFASNX500Name ZEFASNCertificationRequest::getSubject() const {
  requireContent(der_, "certification request");
  // Parses the complete request again to find this one element, as the CRL getters do.
  return zef_asn::decodeElement<ZEFASNX500Name>(readRequest(der_.getData(), der_.getLength()).subject);
}

ZEFASNSubjectPublicKeyInfo ZEFASNCertificationRequest::getSubjectPublicKeyInfo() const {
  requireContent(der_, "certification request");
  return zef_asn::decodeElement<ZEFASNSubjectPublicKeyInfo>(readRequest(der_.getData(), der_.getLength()).spki);
}
