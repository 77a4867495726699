/*
 * Fits the shared table storage in Base to key pair records: it connects the table on
 * construction, makes slot fields from a record and adds them to the indexes through
 * renumberAndAdd.
 */
#include "filedbkeypairstorage.h"

#include "zef/zefconnectinfo.h"

FileDBKeyPairStorage::FileDBKeyPairStorage(const ZEFDBConnectInfo& d, const ZEFString& fileName) : Base(d, fileName) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBKeyPairStorage::ctor");
  connectTable();
}

FileDBKeyPairStorage::~FileDBKeyPairStorage() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBKeyPairStorage::dtor");
}

// The slot argument is ignored, so the record is encoded afresh even when its slot has just been
// read.
std::unique_ptr<FileDBKeyPairRecordFields> FileDBKeyPairStorage::makeFields(const ZEFASNKeyPairRecord& record,
                                                                            uint32_t flag, FileDBKeyPairRecordFields*) {
  return std::make_unique<FileDBKeyPairRecordFields>(factory(), record, flag);
}

bool FileDBKeyPairStorage::addRecordToIndexes(FileDBKeyPairRecordFields& fields, FileDBIterator& it,
                                              uint32_t& highest) {
  return renumberAndAdd(fields, it, highest);
}
