#include "filedbkeyrecordfields.h"

#include <initializer_list>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>

#include "filedbbuffer.h"
#include "zef/zefder.h"
#include "zef/zefstring.h"
#include "zef/zeftrace.h"

namespace {
constexpr const char* kSourcePath = "./dbfile/src/filedbkeyrecordfields";
// Three integers and the length prefixes of seven byte strings.
constexpr uint64_t kFixedSize = 3 * 4 + 7 * 4;
}  // namespace

FileDBKeyRecordFields::FileDBKeyRecordFields() : recordFlag(0), recordID(0), issuerRecordID(0) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBKeyRecordFields::ctor");
}

FileDBKeyRecordFields::FileDBKeyRecordFields(const ZEFAlgorithmFactory& factory, const ZEFASNKeyRecord& record,
                                             uint32_t recordFlag, uint32_t issuerRecordID, ZEFBuffer* slotEncoding)
    : recordFlag(recordFlag), recordID(0), issuerRecordID(issuerRecordID) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBKeyRecordFields::ctor");
  recordID = ZEFDBUtility::asnToRecordID(record.getRecordID());
  if (slotEncoding != nullptr) {
    encoding = std::move(*slotEncoding);
  } else {
    encoding = ZEFASNUtility::getDEREncoding(record);
  }
  label = ZEFDBUtility::asnToLabelBuffer(record.getLabel());
  const ZEFASNCertificate& cert = record.getCertificate();
  std::unique_ptr<ZEFDigest> sha1 = factory.makeSHA1();
  if (!sha1) {
    // The toolkit's own refusal, as for any digest it is asked for.
    signatureHash = ZEFDBUtility::getSHA1Digest(cert.getSignatureValue(), factory);
  }
  using Part = ZEFASNCertificate::Part;
  auto digest = [&](std::initializer_list<ZEFASNCertificate::Bytes> parts) {
    sha1->reset();
    for (const ZEFASNCertificate::Bytes& b : parts) sha1->update(b.data, b.length);
    return sha1->finish();
  };
  signatureHash = digest({cert.getPartBytes(Part::SignatureValue)});
  unsignedCertHash = digest({cert.getPartBytes(Part::TBSCertificate)});
  subjectNameHash = digest({cert.getPartBytes(Part::Subject)});
  subjectPublicKeyInfoHash = digest({cert.getPartBytes(Part::SubjectPublicKeyInfo)});
  // IssuerAndSerialNumber ::= SEQUENCE { issuer Name, serialNumber INTEGER }:
  // its header, then the two parts as the certificate holds them.
  const ZEFASNCertificate::Bytes issuer = cert.getPartBytes(Part::Issuer);
  const ZEFASNCertificate::Bytes serial = cert.getPartBytes(Part::SerialNumber);
  ZEFFastBuffer sequenceHeader;
  ZEFDERWriter::appendHeader(sequenceHeader, zef_der::kSequence, issuer.length + serial.length);
  issuerAndSerialNumberHash = digest({{sequenceHeader.getData(), sequenceHeader.getLength()}, issuer, serial});
}

FileDBKeyRecordFields::FileDBKeyRecordFields(FileDBBuffer& buffer) : recordFlag(0), recordID(0), issuerRecordID(0) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBKeyRecordFields::ctor");
  buffer.setPosition(0);
  buffer.get(recordFlag);
  buffer.get(recordID);
  buffer.get(encoding);
  buffer.get(label);
  buffer.get(issuerRecordID);
  buffer.get(signatureHash);
  buffer.get(unsignedCertHash);
  buffer.get(subjectNameHash);
  buffer.get(subjectPublicKeyInfoHash);
  buffer.get(issuerAndSerialNumberHash);
}

FileDBKeyRecordFields::~FileDBKeyRecordFields() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBKeyRecordFields::dtor");
}

uint64_t FileDBKeyRecordFields::toBuffer(FileDBBuffer& buffer) const {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "toBuffer");
  buffer.reset();
  buffer.put(recordFlag);
  buffer.put(recordID);
  buffer.put(encoding);
  buffer.put(label);
  buffer.put(issuerRecordID);
  buffer.put(signatureHash);
  buffer.put(unsignedCertHash);
  buffer.put(subjectNameHash);
  buffer.put(subjectPublicKeyInfoHash);
  buffer.put(issuerAndSerialNumberHash);
  return buffer.getUsedLength();
}

uint64_t FileDBKeyRecordFields::getSize() const {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "getSize");
  return kFixedSize + encoding.getLength() + label.getLength() + signatureHash.getLength() +
         unsignedCertHash.getLength() + subjectNameHash.getLength() + subjectPublicKeyInfoHash.getLength() +
         issuerAndSerialNumberHash.getLength();
}

std::ostream& FileDBKeyRecordFields::dump(std::ostream& out) const {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "dump");
  out << "recordFlag:" << recordFlag << '\n';
  out << "recordID:" << recordID << '\n';
  out << "encoding:";
  encoding.display(out) << '\n';
  out << "decoded record:";
  ZEFASNKeyRecord record;
  ZEFASNUtility::setDEREncoding(record, encoding);
  // The record's own dump runs over several lines and usually ends with a
  // line end of its own; only one is written after it.
  std::ostringstream decoded;
  record.dump(decoded);
  const std::string text = decoded.str();
  out << text;
  if (text.empty() || text.back() != '\n') out << '\n';
  out << "label:";
  ZEFString(reinterpret_cast<const char*>(label.getData()), label.getLength()).display(out) << ' ';
  label.display(out) << '\n';
  out << "issuerRecordID:" << issuerRecordID << '\n';
  out << "signatureHash:";
  signatureHash.display(out) << '\n';
  out << "unsignedCertHash:";
  unsignedCertHash.display(out) << '\n';
  out << "subjectNameHash:";
  subjectNameHash.display(out) << '\n';
  out << "subjectPublicKeyInfoHash:";
  subjectPublicKeyInfoHash.display(out) << '\n';
  out << "issuerAndSerialNumberHash:";
  issuerAndSerialNumberHash.display(out) << '\n';
  return out;
}
