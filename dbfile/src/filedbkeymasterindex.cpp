/*
 * Keeps the in-memory indexes of the key table. find looks up the record ID map directly, while
 * checking, inserting, erasing, clearing and bulk loading are handed to the Keys of
 * FileDBKeySchema, which get this whole object to work on. A change to which keys are indexed
 * therefore belongs in the schema, not here.
 */
#include "filedbkeymasterindex.h"

#include "filedbkeyschema.h"
#include "zef/zeftrace.h"

namespace {
constexpr const char* kSourcePath = "./dbfile/src/filedbkeymasterindex";
using Keys = FileDBKeySchema::Keys;
}  // namespace

// The map is made here and held by pointer, so find can dereference it without a null test.
FileDBKeyMasterIndex::FileDBKeyMasterIndex() : recordIDIndex(new RecordIDMap) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBKeyMasterIndex::ctor");
}

FileDBKeyMasterIndex::~FileDBKeyMasterIndex() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBKeyMasterIndex::dtor");
}

// The result points into the map's own entry, or is null for an unknown ID; it must not be used
// after that record is erased.
KeyIndexEntry* FileDBKeyMasterIndex::find(uint32_t recordID) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "find");
  RecordIDMap::iterator it = recordIDIndex->find(recordID);
  return it == recordIDIndex->end() ? nullptr : &it->second;
}

const KeyIndexEntry* FileDBKeyMasterIndex::find(uint32_t recordID) const {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "find");
  RecordIDMap::const_iterator it = recordIDIndex->find(recordID);
  return it == recordIDIndex->end() ? nullptr : &it->second;
}

void FileDBKeyMasterIndex::uniqueKeyIntegrityCheck(const FileDBKeyRecordFields& fields) const {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "uniqueKeyIntegrityCheck");
  Keys::check(*this, fields, kSourcePath, __LINE__);
}

void FileDBKeyMasterIndex::insert(uint64_t position, const FileDBKeyRecordFields& fields) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "insert");
  Keys::insertCopy(*this, position, fields);
}

// A named rvalue reference is an lvalue inside the body, so it is insertMoved that takes the
// contents; the caller must not rely on fields afterwards.
void FileDBKeyMasterIndex::insert(uint64_t position, FileDBKeyRecordFields&& fields) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "insert");
  Keys::insertMoved(*this, position, fields);
}

// The entry supplies both the position and the keys to remove; the overload below takes the keys
// from a slot's fields instead.
void FileDBKeyMasterIndex::erase(uint32_t recordID, const KeyIndexEntry& entry) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "erase");
  Keys::erase(*this, recordID, entry.position, entry);
}

void FileDBKeyMasterIndex::erase(uint64_t position, const FileDBKeyRecordFields& fields) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "erase");
  Keys::erase(*this, fields.recordID, position, fields);
}

void FileDBKeyMasterIndex::erase() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "erase");
  Keys::clear(*this);
}

void FileDBKeyMasterIndex::beginBulk() { Keys::beginBulk(*this); }

void FileDBKeyMasterIndex::endBulk() { Keys::endBulk(*this); }
