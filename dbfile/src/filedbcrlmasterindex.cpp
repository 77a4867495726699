#include "filedbcrlmasterindex.h"

#include "zef/zeferrors.h"
#include "zef/zefexception.h"
#include "zef/zeftrace.h"

namespace {
constexpr const char* kSourcePath = "./dbfile/src/filedbcrlmasterindex";
}

FileDBCRLMasterIndex::FileDBCRLMasterIndex() : recordIDIndex(new RecordIDMap) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBCRLMasterIndex::ctor");
}

FileDBCRLMasterIndex::~FileDBCRLMasterIndex() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBCRLMasterIndex::dtor");
}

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

void FileDBCRLMasterIndex::uniqueKeyIntegrityCheck(const FileDBCRLRecordFields& fields) const {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "uniqueKeyIntegrityCheck");
  if (recordIDIndex->count(fields.recordID) != 0) {
    throw ZEFDBException(kSourcePath, __LINE__, zef_err::kDuplicateRecordID);
  }
  if (labelIndex.find(fields.label) != nullptr) {
    throw ZEFDBException(kSourcePath, __LINE__, zef_err::kDuplicateLabel);
  }
  if (signatureHashIndex.find(fields.signatureHash) != nullptr) {
    throw ZEFDBException(kSourcePath, __LINE__, zef_err::kDuplicateSignature);
  }
  if (unsignedCRLHashIndex.find(fields.unsignedCRLHash) != nullptr) {
    throw ZEFDBException(kSourcePath, __LINE__, zef_err::kDuplicateUnsignedCRL);
  }
}

void FileDBCRLMasterIndex::insert(uint64_t position, const FileDBCRLRecordFields& fields) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "insert");
  CRLIndexEntry& entry = (*recordIDIndex)[fields.recordID];
  entry.position = position;
  entry.label = fields.label;
  entry.signatureHash = fields.signatureHash;
  entry.unsignedCRLHash = fields.unsignedCRLHash;
  entry.issuerNameHash = fields.issuerNameHash;

  const UniqueIndexValue unique{position, fields.recordID};
  labelIndex.insert(fields.label, unique);
  signatureHashIndex.insert(fields.signatureHash, unique);
  unsignedCRLHashIndex.insert(fields.unsignedCRLHash, unique);
  issuerNameHashIndex.insert(fields.issuerNameHash, MultiIndexValue{static_cast<uint32_t>(position), fields.recordID});
}

void FileDBCRLMasterIndex::erase(uint32_t recordID, const CRLIndexEntry& entry) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "erase");
  eraseKeys(recordID, entry.position, entry.label, entry.signatureHash, entry.unsignedCRLHash, entry.issuerNameHash);
  // Last: entry may be the one stored here, and goes with it.
  recordIDIndex->erase(recordID);
}

void FileDBCRLMasterIndex::erase(uint64_t position, const FileDBCRLRecordFields& fields) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "erase");
  eraseKeys(fields.recordID, position, fields.label, fields.signatureHash, fields.unsignedCRLHash,
            fields.issuerNameHash);
  recordIDIndex->erase(fields.recordID);
}

void FileDBCRLMasterIndex::erase() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "erase");
  labelIndex.erase();
  signatureHashIndex.erase();
  unsignedCRLHashIndex.erase();
  issuerNameHashIndex.erase();
  recordIDIndex->clear();
}

void FileDBCRLMasterIndex::eraseKeys(uint32_t recordID, uint64_t position, const ZEFBuffer& label,
                                     const ZEFBuffer& signatureHash, const ZEFBuffer& unsignedCRLHash,
                                     const ZEFBuffer& issuerNameHash) {
  // A unique key goes only while it still names this record.
  labelIndex.eraseOwned(label, recordID);
  signatureHashIndex.eraseOwned(signatureHash, recordID);
  unsignedCRLHashIndex.eraseOwned(unsignedCRLHash, recordID);
  // Only this record's value goes; other CRLs of the issuer stay.
  issuerNameHashIndex.erase(issuerNameHash, MultiIndexValue{static_cast<uint32_t>(position), recordID});
}
