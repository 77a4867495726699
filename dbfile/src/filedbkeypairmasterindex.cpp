/*
 * Keeps the in-memory indexes of the key pair table, in the same shape as the key table's index
 * but with the Keys of FileDBKeyPairSchema. Lookups by record ID go straight to the map; the other
 * operations pass this object to the schema, which decides what is indexed. Callers give the slot
 * position with each insert, and erase needs the same position again, from the entry or as an
 * argument.
 */
#include "filedbkeypairmasterindex.h"

#include "filedbkeypairschema.h"
#include "zef/zeftrace.h"

namespace {
constexpr const char* kSourcePath = "./dbfile/src/filedbkeypairmasterindex";
using Keys = FileDBKeyPairSchema::Keys;
}  // namespace

// Allocated once for the life of the index; both find methods depend on it being there.
FileDBKeyPairMasterIndex::FileDBKeyPairMasterIndex() : recordIDIndex(new RecordIDMap) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBKeyPairMasterIndex::ctor");
}

FileDBKeyPairMasterIndex::~FileDBKeyPairMasterIndex() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBKeyPairMasterIndex::dtor");
}

// Null means that the ID is not indexed. Otherwise the caller gets the stored entry itself, so a
// change through the pointer changes the index.
KeyPairIndexEntry* FileDBKeyPairMasterIndex::find(uint32_t recordID) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "find");
  RecordIDMap::iterator it = recordIDIndex->find(recordID);
  return it == recordIDIndex->end() ? nullptr : &it->second;
}

const KeyPairIndexEntry* FileDBKeyPairMasterIndex::find(uint32_t recordID) const {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "find");
  RecordIDMap::const_iterator it = recordIDIndex->find(recordID);
  return it == recordIDIndex->end() ? nullptr : &it->second;
}

void FileDBKeyPairMasterIndex::uniqueKeyIntegrityCheck(const FileDBKeyPairRecordFields& fields) const {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "uniqueKeyIntegrityCheck");
  Keys::check(*this, fields, kSourcePath, __LINE__);
}

void FileDBKeyPairMasterIndex::insert(uint64_t position, const FileDBKeyPairRecordFields& fields) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "insert");
  Keys::insertCopy(*this, position, fields);
}

// The contents of fields go to the index through insertMoved, so the argument is left without a
// dependable value.
void FileDBKeyPairMasterIndex::insert(uint64_t position, FileDBKeyPairRecordFields&& fields) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "insert");
  Keys::insertMoved(*this, position, fields);
}

void FileDBKeyPairMasterIndex::erase(uint32_t recordID, const KeyPairIndexEntry& entry) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "erase");
  Keys::erase(*this, recordID, entry.position, entry);
}

// For a caller that has the slot's fields rather than an index entry: the record ID comes from the
// fields, the position from the argument.
void FileDBKeyPairMasterIndex::erase(uint64_t position, const FileDBKeyPairRecordFields& fields) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "erase");
  Keys::erase(*this, fields.recordID, position, fields);
}

void FileDBKeyPairMasterIndex::erase() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "erase");
  Keys::clear(*this);
}

void FileDBKeyPairMasterIndex::beginBulk() { Keys::beginBulk(*this); }

void FileDBKeyPairMasterIndex::endBulk() { Keys::endBulk(*this); }
