/*
 * Fits the shared table storage in Base to key records. It connects the table on construction,
 * makes slot fields from a record, reusing issuer ID and encoding when a slot was read, and adds
 * records to the indexes through renumberAndAdd.
 */
#include "filedbkeystorage.h"

#include "zef/zefconnectinfo.h"

FileDBKeyStorage::FileDBKeyStorage(const ZEFDBConnectInfo& d, const ZEFString& fileName) : Base(d, fileName) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBKeyStorage::ctor");
  // Only from here on is the object a FileDBKeyStorage, so virtual calls made by connectTable
  // reach this class.
  connectTable();
}

FileDBKeyStorage::~FileDBKeyStorage() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBKeyStorage::dtor");
}

// Without a slot the issuer ID is 0 and the record is encoded anew. With one, its encoding is
// moved out, so the slot must not be written afterwards.
std::unique_ptr<FileDBKeyRecordFields> FileDBKeyStorage::makeFields(const ZEFASNKeyRecord& record, uint32_t flag,
                                                                    FileDBKeyRecordFields* slot) {
  // A slot read at connect hands over its encoding: the record was decoded
  // from it (or it was encoded again from the renumbered record).
  return std::make_unique<FileDBKeyRecordFields>(factory(), record, flag, slot != nullptr ? slot->issuerRecordID : 0,
                                                 slot != nullptr ? &slot->encoding : nullptr);
}

bool FileDBKeyStorage::addRecordToIndexes(FileDBKeyRecordFields& fields, FileDBIterator& it, uint32_t& highest) {
  return renumberAndAdd(fields, it, highest);
}

// Bad record IDs do not fail the connect here; they only leave an info line in the trace.
void FileDBKeyStorage::finishBuildIndexes(uint32_t badCount) {
  if (badCount == 0) return;
  ZEFTrace* t = ZEFTrace::s_defaultTracePtr;
  if (t->takes(zef_trace::kComponentDB, zef_trace::kLevelInfo)) {
    t->write(zef_trace::kComponentDB, kSourcePath, __LINE__, zef_trace::kLevelInfo, "badRecordIdCount detected");
  }
}
