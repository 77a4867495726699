#include "filedbkeypairrecordfields.h"

#include "filedbbuffer.h"
#include "zef/zeftrace.h"

namespace {
constexpr const char* kSourcePath = "./dbfile/src/filedbkeypairrecordfields";
// Two integers and the length prefixes of three byte strings.
constexpr uint64_t kFixedSize = 2 * 4 + 3 * 4;
}  // namespace

FileDBKeyPairRecordFields::FileDBKeyPairRecordFields() : recordFlag(0), recordID(0) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBKeyPairRecordFields::ctor");
}

FileDBKeyPairRecordFields::FileDBKeyPairRecordFields(const ZEFAlgorithmFactory& factory,
                                                     const ZEFASNKeyPairRecord& record, uint32_t recordFlag)
    : recordFlag(recordFlag), recordID(0) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBKeyPairRecordFields::ctor");
  recordID = ZEFDBUtility::asnToRecordID(record.getRecordID());
  encoding = ZEFASNUtility::getDEREncoding(record);
  label = ZEFDBUtility::asnToLabelBuffer(record.getLabel());
  subjectPublicKeyInfoHash = ZEFDBUtility::getSHA1Digest(record.getKeyPair().getSubjectPublicKeyInfo(), factory);
}

FileDBKeyPairRecordFields::FileDBKeyPairRecordFields(FileDBBuffer& buffer) : recordFlag(0), recordID(0) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBKeyPairRecordFields::ctor");
  buffer.setPosition(0);
  buffer.get(recordFlag);
  buffer.get(recordID);
  buffer.get(encoding);
  buffer.get(label);
  buffer.get(subjectPublicKeyInfoHash);
}

FileDBKeyPairRecordFields::~FileDBKeyPairRecordFields() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBKeyPairRecordFields::dtor");
}

uint64_t FileDBKeyPairRecordFields::toBuffer(FileDBBuffer& buffer) const {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "toBuffer");
  buffer.reset();
  buffer.put(recordFlag);
  buffer.put(recordID);
  buffer.put(encoding);
  buffer.put(label);
  buffer.put(subjectPublicKeyInfoHash);
  return buffer.getUsedLength();
}

uint64_t FileDBKeyPairRecordFields::getSize() const {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "getSize");
  return kFixedSize + encoding.getLength() + label.getLength() + subjectPublicKeyInfoHash.getLength();
}
