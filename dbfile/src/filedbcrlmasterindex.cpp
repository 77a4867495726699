/*
 * Finds CRL index entries by record ID and passes each change of the index on to Keys, taken from
 * the CRL schema. Lookups go straight to recordIDIndex, while inserting, erasing, clearing and
 * bulk loading hand *this to Keys, so no single key is named here.
 */
#include "filedbcrlmasterindex.h"

#include "filedbcrlschema.h"
#include "zef/zeftrace.h"

namespace {
constexpr const char* kSourcePath = "./dbfile/src/filedbcrlmasterindex";
using Keys = FileDBCRLSchema::Keys;
}  // namespace

FileDBCRLMasterIndex::FileDBCRLMasterIndex() : recordIDIndex(new RecordIDMap) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBCRLMasterIndex::ctor");
}

FileDBCRLMasterIndex::~FileDBCRLMasterIndex() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBCRLMasterIndex::dtor");
}

// Returns the address of the entry inside the map, so the caller can change it in place; null
// means the ID is absent. The pointer must not be used once that entry has been erased.
CRLIndexEntry* FileDBCRLMasterIndex::find(uint32_t recordID) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "find");
  RecordIDMap::iterator it = recordIDIndex->find(recordID);
  return it == recordIDIndex->end() ? nullptr : &it->second;
}

const CRLIndexEntry* FileDBCRLMasterIndex::find(uint32_t recordID) const {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "find");
  RecordIDMap::const_iterator it = recordIDIndex->find(recordID);
  return it == recordIDIndex->end() ? nullptr : &it->second;
}

// Neither insert overload calls this check itself.
void FileDBCRLMasterIndex::uniqueKeyIntegrityCheck(const FileDBCRLRecordFields& fields) const {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "uniqueKeyIntegrityCheck");
  Keys::check(*this, fields, kSourcePath, __LINE__);
}

void FileDBCRLMasterIndex::insert(uint64_t position, const FileDBCRLRecordFields& fields) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "insert");
  Keys::insertCopy(*this, position, fields);
}

// Chosen for temporaries and std::move. The named parameter is an lvalue, so insertMoved gets a
// plain reference whose contents it may take; the caller should not rely on them afterwards.
void FileDBCRLMasterIndex::insert(uint64_t position, FileDBCRLRecordFields&& fields) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "insert");
  Keys::insertMoved(*this, position, fields);
}

void FileDBCRLMasterIndex::erase(uint32_t recordID, const CRLIndexEntry& entry) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "erase");
  Keys::erase(*this, recordID, entry.position, entry);
}

void FileDBCRLMasterIndex::erase(uint64_t position, const FileDBCRLRecordFields& fields) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "erase");
  Keys::erase(*this, fields.recordID, position, fields);
}

// Without arguments the whole index is cleared, unlike the two overloads above, which name one
// record.
void FileDBCRLMasterIndex::erase() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "erase");
  Keys::clear(*this);
}

void FileDBCRLMasterIndex::beginBulk() { Keys::beginBulk(*this); }

void FileDBCRLMasterIndex::endBulk() { Keys::endBulk(*this); }
