/*
 * Holds the content of one key pair slot in memory and converts it from a record, from a buffer
 * and back to a buffer. Built from a record, it takes the ID and the DER encoding and lets
 * FileDBKeyPairSchema derive the index keys; built from a buffer, it is filled by the schema's
 * Slot. Reading, writing and sizing use that same Slot, so a change of the layout is made there
 * once.
 */
#include "filedbkeypairrecordfields.h"

#include "filedbbuffer.h"
#include "filedbkeypairschema.h"
#include "zef/zeftrace.h"

namespace {
constexpr const char* kSourcePath = "./dbfile/src/filedbkeypairrecordfields";
}  // namespace

FileDBKeyPairRecordFields::FileDBKeyPairRecordFields() : recordFlag(0), recordID(0) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBKeyPairRecordFields::ctor");
}

FileDBKeyPairRecordFields::FileDBKeyPairRecordFields(const ZEFAlgorithmFactory& factory,
                                                     const ZEFASNKeyPairRecord& record, uint32_t recordFlag)
    : recordFlag(recordFlag), recordID(0) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBKeyPairRecordFields::ctor");
  recordID = ZEFDBUtility::asnToRecordID(record.getRecordID());
  // The encoding, the ID and the keys come from the same record, so a record that is renumbered
  // needs new fields.
  encoding = ZEFASNUtility::getDEREncoding(record);
  FileDBKeyPairSchema::Source source(factory, record);
  FileDBKeyPairSchema::Keys::fromRecord(*this, source);
}

// The flag and ID start at 0 only to be defined; decode fills the object from the buffer.
FileDBKeyPairRecordFields::FileDBKeyPairRecordFields(FileDBBuffer& buffer) : recordFlag(0), recordID(0) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBKeyPairRecordFields::ctor");
  FileDBKeyPairSchema::Slot::decode(*this, buffer);
}

FileDBKeyPairRecordFields::~FileDBKeyPairRecordFields() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBKeyPairRecordFields::dtor");
}

uint64_t FileDBKeyPairRecordFields::toBuffer(FileDBBuffer& buffer) const {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "toBuffer");
  return FileDBKeyPairSchema::Slot::encode(*this, buffer);
}

uint64_t FileDBKeyPairRecordFields::getSize() const {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "getSize");
  return FileDBKeyPairSchema::Slot::size(*this);
}
