#include "filedbcrlrecordfields.h"

#include "filedbbuffer.h"
#include "zef/zeftrace.h"

namespace {
constexpr const char* kSourcePath = "./dbfile/src/filedbcrlrecordfields";
// Two integers and the length prefixes of five byte strings.
constexpr uint64_t kFixedSize = 2 * 4 + 5 * 4;
}  // namespace

FileDBCRLRecordFields::FileDBCRLRecordFields() : recordFlag(0), recordID(0) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBCRLRecordFields::ctor");
}

FileDBCRLRecordFields::FileDBCRLRecordFields(const ZEFAlgorithmFactory& factory, const ZEFASNCRLRecord& record,
                                             uint32_t recordFlag)
    : recordFlag(recordFlag), recordID(0) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBCRLRecordFields::ctor");
  recordID = ZEFDBUtility::asnToRecordID(record.getRecordID());
  encoding = ZEFASNUtility::getDEREncoding(record);
  label = ZEFDBUtility::asnToLabelBuffer(record.getLabel());
  const ZEFASNCertificateList& crl = record.getCRL();
  signatureHash = ZEFDBUtility::getSHA1Digest(crl.getSignatureValue(), factory);
  unsignedCRLHash = ZEFDBUtility::getSHA1Digest(crl.getTBSCertList(), factory);
  issuerNameHash = ZEFDBUtility::getSHA1Digest(crl.getIssuer(), factory);
}

FileDBCRLRecordFields::FileDBCRLRecordFields(FileDBBuffer& buffer) : recordFlag(0), recordID(0) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBCRLRecordFields::ctor");
  buffer.setPosition(0);
  buffer.get(recordFlag);
  buffer.get(recordID);
  buffer.get(encoding);
  buffer.get(label);
  buffer.get(signatureHash);
  buffer.get(unsignedCRLHash);
  buffer.get(issuerNameHash);
}

FileDBCRLRecordFields::~FileDBCRLRecordFields() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBCRLRecordFields::dtor");
}

uint64_t FileDBCRLRecordFields::toBuffer(FileDBBuffer& buffer) const {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "toBuffer");
  buffer.reset();
  buffer.put(recordFlag);
  buffer.put(recordID);
  buffer.put(encoding);
  buffer.put(label);
  buffer.put(signatureHash);
  buffer.put(unsignedCRLHash);
  buffer.put(issuerNameHash);
  return buffer.getUsedLength();
}

uint64_t FileDBCRLRecordFields::getSize() const {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "getSize");
  return kFixedSize + encoding.getLength() + label.getLength() + signatureHash.getLength() +
         unsignedCRLHash.getLength() + issuerNameHash.getLength();
}
