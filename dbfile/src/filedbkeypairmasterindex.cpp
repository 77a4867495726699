#include "filedbkeypairmasterindex.h"

#include "zef/zeferrors.h"
#include "zef/zefexception.h"
#include "zef/zeftrace.h"

namespace {
constexpr const char* kSourcePath = "./dbfile/src/filedbkeypairmasterindex";
}

FileDBKeyPairMasterIndex::FileDBKeyPairMasterIndex() : recordIDIndex(new RecordIDMap) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBKeyPairMasterIndex::ctor");
}

FileDBKeyPairMasterIndex::~FileDBKeyPairMasterIndex() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBKeyPairMasterIndex::dtor");
}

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
  if (recordIDIndex->count(fields.recordID) != 0) {
    throw ZEFDBException(kSourcePath, __LINE__, zef_err::kDuplicateRecordID);
  }
  if (labelIndex.find(fields.label) != nullptr) {
    throw ZEFDBException(kSourcePath, __LINE__, zef_err::kDuplicateLabel);
  }
  if (subjectPublicKeyInfoHashIndex.find(fields.subjectPublicKeyInfoHash) != nullptr) {
    throw ZEFDBException(kSourcePath, __LINE__, zef_err::kDuplicatePublicKey);
  }
}

void FileDBKeyPairMasterIndex::insert(uint64_t position, const FileDBKeyPairRecordFields& fields) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "insert");
  KeyPairIndexEntry& entry = (*recordIDIndex)[fields.recordID];
  entry.position = position;
  entry.label = fields.label;
  entry.subjectPublicKeyInfoHash = fields.subjectPublicKeyInfoHash;

  const UniqueIndexValue unique{position, fields.recordID};
  labelIndex.insert(fields.label, unique);
  subjectPublicKeyInfoHashIndex.insert(fields.subjectPublicKeyInfoHash, unique);
}

void FileDBKeyPairMasterIndex::erase(uint32_t recordID, const KeyPairIndexEntry& entry) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "erase");
  // A unique key goes only while it still names this record.
  labelIndex.eraseOwned(entry.label, recordID);
  subjectPublicKeyInfoHashIndex.eraseOwned(entry.subjectPublicKeyInfoHash, recordID);
  // Last: entry may be the one stored here, and goes with it.
  recordIDIndex->erase(recordID);
}

void FileDBKeyPairMasterIndex::erase(uint64_t /*position*/, const FileDBKeyPairRecordFields& fields) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "erase");
  labelIndex.eraseOwned(fields.label, fields.recordID);
  subjectPublicKeyInfoHashIndex.eraseOwned(fields.subjectPublicKeyInfoHash, fields.recordID);
  recordIDIndex->erase(fields.recordID);
}

void FileDBKeyPairMasterIndex::erase() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "erase");
  labelIndex.erase();
  subjectPublicKeyInfoHashIndex.erase();
  recordIDIndex->clear();
}
