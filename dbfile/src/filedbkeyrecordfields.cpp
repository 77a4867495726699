/*
 * Holds the content of one key slot: flag, record ID, issuer's record ID, DER encoding, label and
 * the hashes used as index keys. It is built from a record, with the keys derived by
 * FileDBKeySchema, or decoded from a buffer by the schema's Slot, which also writes and sizes it.
 * dump prints the fields together with the record decoded from the encoding.
 */
#include "filedbkeyrecordfields.h"

#include <ostream>
#include <sstream>
#include <string>

#include "filedbbuffer.h"
#include "filedbkeyschema.h"
#include "zef/zefstring.h"
#include "zef/zeftrace.h"

namespace {
constexpr const char* kSourcePath = "./dbfile/src/filedbkeyrecordfields";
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
    // The caller's buffer is given up here, which saves encoding the record again; it must hold
    // the encoding of this very record, since the keys below are derived from the record and not
    // from these bytes.
    encoding = std::move(*slotEncoding);
  } else {
    encoding = ZEFASNUtility::getDEREncoding(record);
  }
  FileDBKeySchema::Source source(factory, record);
  FileDBKeySchema::Keys::fromRecord(*this, source);
}

FileDBKeyRecordFields::FileDBKeyRecordFields(FileDBBuffer& buffer) : recordFlag(0), recordID(0), issuerRecordID(0) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBKeyRecordFields::ctor");
  FileDBKeySchema::Slot::decode(*this, buffer);
}

FileDBKeyRecordFields::~FileDBKeyRecordFields() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBKeyRecordFields::dtor");
}

uint64_t FileDBKeyRecordFields::toBuffer(FileDBBuffer& buffer) const {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "toBuffer");
  return FileDBKeySchema::Slot::encode(*this, buffer);
}

uint64_t FileDBKeyRecordFields::getSize() const {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "getSize");
  return FileDBKeySchema::Slot::size(*this);
}

std::ostream& FileDBKeyRecordFields::dump(std::ostream& out) const {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "dump");
  out << "recordFlag:" << recordFlag << '\n';
  out << "recordID:" << recordID << '\n';
  out << "encoding:";
  encoding.display(out) << '\n';
  out << "decoded record:";
  // Decoded anew from encoding, so the dump shows what the stored bytes say.
  ZEFASNKeyRecord record;
  ZEFASNUtility::setDEREncoding(record, encoding);
  // The record's own dump runs over several lines and usually ends with a
  // line end of its own; only one is written after it.
  std::ostringstream decoded;
  record.dump(decoded);
  const std::string text = decoded.str();
  out << text;
  // The empty test comes first because back() on an empty string is undefined.
  if (text.empty() || text.back() != '\n') out << '\n';
  out << "label:";
  // The label is printed twice, as text and then as the buffer displays itself. Its length is
  // passed along because the bytes need not end in a zero.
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
