// The three database records and their DER:
//
//   KeyRecord ::= SEQUENCE {
//       version INTEGER, recordID INTEGER (0..4294967295), label UTF8String,
//       flags INTEGER, certificate Certificate,
//       privateKey [0] EXPLICIT EncryptedPrivateKeyInfo OPTIONAL }
//   KeyPairRecord ::= SEQUENCE {
//       version INTEGER, recordID INTEGER, label UTF8String,
//       request CertificationRequest, privateKey EncryptedPrivateKeyInfo }
//   CRLRecord ::= SEQUENCE {
//       version INTEGER, recordID INTEGER, label UTF8String, crl CertificateList }
//
// Version 1 is the only one written and the only one read.
#include <ctime>
#include <ostream>
#include <string>

#include "asnsupport.h"
#include "zef/zefasn.h"

namespace {

// Turns the database records into DER and back, and prints them as text for reading. encode first
// refuses a record with a required part missing, then collects the fields in a local buffer and
// wraps them in one SEQUENCE, so the caller's buffer gets either a whole record or nothing. decode
// runs the other way: it opens the SEQUENCE, reads the shared leading fields through readCommon,
// then the parts special to that record, into local variables. Members are assigned only once the
// reader is used up, so input that fails to parse leaves the object as it was. Field order is the
// format, so encode and decode must change together.
const char kSource[] = "./toolkit/src/asn/zefasnrecord";

constexpr uint64_t kRecordVersion = 1;
// Inclusive bound, shared by the read and write paths, so that a recordID accepted by one is
// accepted by the other and fits in 32 bits.
constexpr uint64_t kMaxRecordID = 0xFFFFFFFFu;
constexpr uint64_t kMaxFlags = 0xFFFFFFFFu;

// The fields every record starts with.
struct Common {
  ZEFASNInteger version, recordID;
  ZEFASNLabelString label;
};

// Expects a reader placed at the first field inside the record's SEQUENCE and leaves it at the
// first field that differs between record types. Call it exactly once, before any other read from
// rec.
Common readCommon(ZEFDERReader& rec) {
  Common c;
  // The bound here only limits the size of the number. A version of 2 passes it and is then
  // refused below with a message that names it, while 4294967296 or a negative value already
  // throws inside readUnsigned.
  const uint64_t version = rec.readUnsigned(kMaxRecordID);
  if (version != kRecordVersion) {
    ZEF_ASN_THROW(kSource, zef_err::kASNBadValue, "record version " + std::to_string(version) + " not supported");
  }
  c.version = ZEFASNInteger(version);
  c.recordID = ZEFASNInteger(rec.readUnsigned(kMaxRecordID));
  ZEFDERElement label = rec.read(zef_der::kUTF8String);
  // The label object parses a complete element, so it gets the tag and length octets as well as
  // the characters.
  c.label.decode(label.data, label.size());
  return c;
}

// Counterpart of readCommon; the three fields must go out in the order in which it reads them. An
// ID that does not fit throws before anything has been appended to content.
void writeCommon(ZEFFastBuffer& content, const ZEFASNInteger& version, const ZEFASNInteger& recordID,
                 const ZEFASNLabelString& label) {
  uint64_t id = 0;
  if (!recordID.toUInt64(id) || id > kMaxRecordID) {
    ZEF_ASN_THROW(kSource, zef_err::kASNBadValue, "recordID outside 0..4294967295");
  }
  version.encode(content);
  // Written from the checked number, which gives the minimal INTEGER that readUnsigned insists on.
  ZEFDERWriter::appendUnsigned(content, id);
  label.encode(content);
}

// DER puts the length in front of the contents, so content has to be complete before this call.
void wrapSequence(ZEFFastBuffer& out, const ZEFFastBuffer& content) {
  ZEFDERWriter::appendElement(out, zef_der::kSequence, content);
}

// Used at the top of encode, before any output is produced; what completes the error text, as in
// "record without certificate".
void requirePart(bool present, const char* what) {
  if (!present) ZEF_ASN_THROW(kSource, zef_err::kASNMissing, std::string("record without ") + what);
}

// Gives UTC text, for example 86400 becomes 1970-01-02T00:00:00Z. A time that cannot be broken
// down or formatted comes out as the plain number of seconds, so a dump never fails because of an
// odd date.
std::string formatTime(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  if (gmtime_r(&t, &tm) == nullptr) return std::to_string(seconds);
  char text[32];
  // The buffer holds any year a time_t reaches; strftime leaves it undefined
  // when it does not.
  if (strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) return std::to_string(seconds);
  return text;
}

std::ostream& dumpCommon(std::ostream& out, const ZEFASNRecord& r) {
  out << "version: " << r.getVersion().toDecimal() << '\n';
  out << "recordID: " << r.getRecordID().toDecimal() << '\n';
  out << "label: ";
  r.getLabel().getValue().display(out);
  return out << '\n';
}

// Prints only the size of the encrypted key, so key material does not end up in the dump.
void dumpPrivateKey(std::ostream& out, const ZEFASNEncryptedPrivateKeyInfo& key) {
  out << "privateKey: encrypted, " << key.getEncoded().getLength() << " bytes\n";
}

}  // namespace

// --- Record containers -----------------------------------------------------

template <class Record>
ZEFASNRecordContainer<Record>::~ZEFASNRecordContainer() = default;

// The container's destructor template is defined in this source file, not in a header, so these
// instantiations provide the code other translation units link against. A container for a further
// record type needs its own line here.
template class ZEFASNRecordContainer<ZEFASNKeyRecord>;
template class ZEFASNRecordContainer<ZEFASNKeyPairRecord>;
template class ZEFASNRecordContainer<ZEFASNCRLRecord>;

ZEFASNKeyRecordContainer::~ZEFASNKeyRecordContainer() = default;
ZEFASNKeyPairRecordContainer::~ZEFASNKeyPairRecordContainer() = default;
ZEFASNCRLRecordContainer::~ZEFASNCRLRecordContainer() = default;

// --- ZEFASNRecord ---------------------------------------------------------

bool ZEFASNRecord::isKindOf(const ZEFString& name) const {
  // Each class compares its own name and then asks its base, so a key record answers to its own
  // class name, to "ZEFASNRecord" and to whatever ZEFASNObject accepts.
  return name == "ZEFASNRecord" || ZEFASNObject::isKindOf(name);
}

// --- ZEFASNKeyRecord ------------------------------------------------------

bool ZEFASNKeyRecord::isKindOf(const ZEFString& name) const {
  return name == getClassName() || ZEFASNRecord::isKindOf(name);
}

void ZEFASNKeyRecord::encode(ZEFFastBuffer& out) const {
  requirePart(!certificate_.isEmpty(), "certificate");
  // A key that is flagged as present but empty is an error. With the flag off, privateKey_ is
  // ignored and the field is left out.
  requirePart(!hasPrivateKey_ || !privateKey_.isEmpty(), "private key contents");
  ZEFFastBuffer content;
  writeCommon(content, version_, recordID_, label_);
  ZEFDERWriter::appendUnsigned(content, flags_);
  certificate_.encode(content);
  if (hasPrivateKey_) {
    // EXPLICIT tagging keeps the key's own SEQUENCE header and puts a [0] element around it, so
    // the key is encoded separately first to learn its length.
    ZEFFastBuffer key;
    privateKey_.encode(key);
    ZEFDERWriter::appendElement(content, zef_der::contextConstructed(0), key);
  }
  wrapSequence(out, content);
}

void ZEFASNKeyRecord::decode(const uint8_t* der, size_t length) {
  ZEFDERReader in(der, length);
  ZEFDERReader rec = in.readConstructed(zef_der::kSequence);
  // rec already covers the contents on its own, so the outer reader can be checked at once for
  // bytes after the record.
  in.finish();
  Common common = readCommon(rec);
  // The cast loses nothing, because readUnsigned has refused values above kMaxFlags.
  const uint32_t flags = static_cast<uint32_t>(rec.readUnsigned(kMaxFlags));
  ZEFASNCertificate certificate = zef_asn::decodeElement<ZEFASNCertificate>(rec.read(zef_der::kSequence));
  bool hasKey = false;
  ZEFASNEncryptedPrivateKeyInfo key;
  // peekIs is also false at the end of the record, which is the normal case of no key. Some other
  // element in this place is not skipped: rec.finish() below rejects it.
  if (rec.peekIs(zef_der::contextConstructed(0))) {
    ZEFDERReader explicitTag = rec.readConstructed(zef_der::contextConstructed(0));
    key = zef_asn::decodeElement<ZEFASNEncryptedPrivateKeyInfo>(explicitTag.read(zef_der::kSequence));
    // The [0] wrapper must hold the key and nothing more.
    explicitTag.finish();
    hasKey = true;
  }
  rec.finish();

  // Parsing is over at this point. Moving an assignment further up would let a bad record leave
  // the object half updated.
  version_ = common.version;
  recordID_ = common.recordID;
  label_ = common.label;
  flags_ = flags;
  certificate_ = certificate;
  hasPrivateKey_ = hasKey;
  // Assigned even when no key was read, so that a key from an earlier decode does not stay behind
  // in the object.
  privateKey_ = key;
}

std::unique_ptr<ZEFASNObject> ZEFASNKeyRecord::clone() const { return std::make_unique<ZEFASNKeyRecord>(*this); }

std::ostream& ZEFASNKeyRecord::dump(std::ostream& out) const {
  dumpCommon(out, *this);
  out << "flags: " << flags_;
  // Names are added for these two bits only; other bits show up just in the number.
  if ((flags_ & Trusted) != 0) out << " trusted";
  if ((flags_ & DefaultKey) != 0) out << " default";
  out << '\n';
  // A record under construction can be dumped although encode would refuse it, so missing parts
  // are printed as "none".
  if (certificate_.isEmpty()) {
    out << "certificate: none\n";
  } else {
    out << "certificate: " << certificate_.getEncoded().getLength() << " bytes\n";
    out << "subject: " << certificate_.getSubject().toString() << '\n';
    out << "issuer: " << certificate_.getIssuer().toString() << '\n';
    out << "serialNumber: " << certificate_.getSerialNumber().toHex() << '\n';
    out << "notBefore: " << formatTime(certificate_.getNotBefore()) << '\n';
    out << "notAfter: " << formatTime(certificate_.getNotAfter()) << '\n';
  }
  if (hasPrivateKey_) {
    dumpPrivateKey(out, privateKey_);
  } else {
    out << "privateKey: none\n";
  }
  return out;
}

// --- ZEFASNKeyPairRecord --------------------------------------------------

bool ZEFASNKeyPairRecord::isKindOf(const ZEFString& name) const {
  return name == getClassName() || ZEFASNRecord::isKindOf(name);
}

// Unlike in a key record, the private key is mandatory here and is written without a [0] wrapper.
void ZEFASNKeyPairRecord::encode(ZEFFastBuffer& out) const {
  requirePart(!keyPair_.getRequest().isEmpty(), "certification request");
  requirePart(!keyPair_.getPrivateKey().isEmpty(), "private key");
  ZEFFastBuffer content;
  writeCommon(content, version_, recordID_, label_);
  keyPair_.getRequest().encode(content);
  keyPair_.getPrivateKey().encode(content);
  wrapSequence(out, content);
}

void ZEFASNKeyPairRecord::decode(const uint8_t* der, size_t length) {
  ZEFDERReader in(der, length);
  ZEFDERReader rec = in.readConstructed(zef_der::kSequence);
  in.finish();
  Common common = readCommon(rec);
  // Request and key both start with the SEQUENCE tag, so only their order tells them apart.
  ZEFASNCertificationRequest request = zef_asn::decodeElement<ZEFASNCertificationRequest>(rec.read(zef_der::kSequence));
  ZEFASNEncryptedPrivateKeyInfo key =
      zef_asn::decodeElement<ZEFASNEncryptedPrivateKeyInfo>(rec.read(zef_der::kSequence));
  rec.finish();

  version_ = common.version;
  recordID_ = common.recordID;
  label_ = common.label;
  keyPair_.getRequest() = request;
  keyPair_.getPrivateKey() = key;
}

std::unique_ptr<ZEFASNObject> ZEFASNKeyPairRecord::clone() const {
  return std::make_unique<ZEFASNKeyPairRecord>(*this);
}

std::ostream& ZEFASNKeyPairRecord::dump(std::ostream& out) const {
  dumpCommon(out, *this);
  const ZEFASNCertificationRequest& request = keyPair_.getRequest();
  if (request.isEmpty()) {
    out << "request: none\n";
  } else {
    out << "request: " << request.getEncoded().getLength() << " bytes\n";
    out << "subject: " << request.getSubject().toString() << '\n';
  }
  if (keyPair_.getPrivateKey().isEmpty()) {
    out << "privateKey: none\n";
  } else {
    dumpPrivateKey(out, keyPair_.getPrivateKey());
  }
  return out;
}

// --- ZEFASNCRLRecord ------------------------------------------------------

bool ZEFASNCRLRecord::isKindOf(const ZEFString& name) const {
  return name == getClassName() || ZEFASNRecord::isKindOf(name);
}

void ZEFASNCRLRecord::encode(ZEFFastBuffer& out) const {
  requirePart(!crl_.isEmpty(), "CRL");
  ZEFFastBuffer content;
  writeCommon(content, version_, recordID_, label_);
  crl_.encode(content);
  wrapSequence(out, content);
}

void ZEFASNCRLRecord::decode(const uint8_t* der, size_t length) {
  ZEFDERReader in(der, length);
  ZEFDERReader rec = in.readConstructed(zef_der::kSequence);
  in.finish();
  Common common = readCommon(rec);
  ZEFASNCertificateList crl = zef_asn::decodeElement<ZEFASNCertificateList>(rec.read(zef_der::kSequence));
  rec.finish();

  version_ = common.version;
  recordID_ = common.recordID;
  label_ = common.label;
  crl_ = crl;
}

std::unique_ptr<ZEFASNObject> ZEFASNCRLRecord::clone() const { return std::make_unique<ZEFASNCRLRecord>(*this); }

std::ostream& ZEFASNCRLRecord::dump(std::ostream& out) const {
  dumpCommon(out, *this);
  if (crl_.isEmpty()) {
    out << "crl: none\n";
    return out;
  }
  out << "crl: " << crl_.getEncoded().getLength() << " bytes\n";
  out << "issuer: " << crl_.getIssuer().toString() << '\n';
  out << "thisUpdate: " << formatTime(crl_.getThisUpdate()) << '\n';
  // A next update of 0 stands for an absent one and is printed as "none".
  const int64_t next = crl_.getNextUpdate();
  out << "nextUpdate: " << (next == 0 ? std::string("none") : formatTime(next)) << '\n';
  return out;
}
