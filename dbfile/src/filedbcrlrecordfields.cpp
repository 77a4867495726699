/*
 * Converts one CRL record between its ASN form, this set of fields and the bytes of a slot in a
 * FileDBBuffer. The layout and the derived keys belong to FileDBCRLSchema: Slot decodes, encodes
 * and measures, and Keys fills in the fields that come from the record.
 */
#include "filedbcrlrecordfields.h"

#include "filedbbuffer.h"
#include "filedbcrlschema.h"
#include "zef/zeftrace.h"

namespace {
constexpr const char* kSourcePath = "./dbfile/src/filedbcrlrecordfields";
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
  FileDBCRLSchema::Source source(factory, record);
  FileDBCRLSchema::Keys::fromRecord(*this, source);
}

// Both numbers get defined values before decode runs; if it throws, no object comes into being.
FileDBCRLRecordFields::FileDBCRLRecordFields(FileDBBuffer& buffer) : recordFlag(0), recordID(0) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBCRLRecordFields::ctor");
  FileDBCRLSchema::Slot::decode(*this, buffer);
}

FileDBCRLRecordFields::~FileDBCRLRecordFields() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBCRLRecordFields::dtor");
}

uint64_t FileDBCRLRecordFields::toBuffer(FileDBBuffer& buffer) const {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "toBuffer");
  return FileDBCRLSchema::Slot::encode(*this, buffer);
}

// Asks the same Slot definition that toBuffer encodes with, so no separate sum of field sizes has
// to be kept in step here.
uint64_t FileDBCRLRecordFields::getSize() const {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "getSize");
  return FileDBCRLSchema::Slot::size(*this);
}
