#include "filedbcrlstorage.h"

#include "zef/zefconnectinfo.h"

FileDBCRLStorage::FileDBCRLStorage(const ZEFDBConnectInfo& d, const ZEFString& fileName) : Base(d, fileName) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBCRLStorage::ctor");
  connectTable();
}

FileDBCRLStorage::~FileDBCRLStorage() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBCRLStorage::dtor");
}

std::unique_ptr<FileDBCRLRecordFields> FileDBCRLStorage::makeFields(const ZEFASNCRLRecord& record, uint32_t flag,
                                                                    FileDBCRLRecordFields*) {
  return std::make_unique<FileDBCRLRecordFields>(factory(), record, flag);
}

// Slots enter the indexes as read: no renumbering, no decoding, the stored
// digests used as they stand. Two slots with one identifier leave the later
// one in the identifier index.
bool FileDBCRLStorage::addRecordToIndexes(FileDBCRLRecordFields& fields, FileDBIterator& it, uint32_t& highest) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "addRecordToIndexes");
  if (fields.recordID > highest) highest = fields.recordID;
  const uint64_t position = slotPosition(it);
  masterIndex.insert(position, fields);
  ++it.slotNumber;
  return true;
}
