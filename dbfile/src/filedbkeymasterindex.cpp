#include "filedbkeymasterindex.h"

#include "zef/zeferrors.h"
#include "zef/zefexception.h"
#include "zef/zeftrace.h"

namespace {
constexpr const char* kSourcePath = "./dbfile/src/filedbkeymasterindex";
}

FileDBKeyMasterIndex::FileDBKeyMasterIndex() : recordIDIndex(new RecordIDMap) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBKeyMasterIndex::ctor");
}

FileDBKeyMasterIndex::~FileDBKeyMasterIndex() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBKeyMasterIndex::dtor");
}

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
  if (recordIDIndex->count(fields.recordID) != 0) {
    throw ZEFDBException(kSourcePath, __LINE__, zef_err::kDuplicateRecordID);
  }
  if (labelIndex.find(fields.label) != nullptr) {
    throw ZEFDBException(kSourcePath, __LINE__, zef_err::kDuplicateLabel);
  }
  if (signatureHashIndex.find(fields.signatureHash) != nullptr) {
    throw ZEFDBException(kSourcePath, __LINE__, zef_err::kDuplicateSignature);
  }
  if (unsignedCertHashIndex.find(fields.unsignedCertHash) != nullptr) {
    throw ZEFDBException(kSourcePath, __LINE__, zef_err::kDuplicateUnsignedCert);
  }
  if (issuerAndSerialNumberHashIndex.find(fields.issuerAndSerialNumberHash) != nullptr) {
    throw ZEFDBException(kSourcePath, __LINE__, zef_err::kDuplicateIssuerSerial);
  }
}

void FileDBKeyMasterIndex::insert(uint64_t position, const FileDBKeyRecordFields& fields) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "insert");
  KeyIndexEntry& entry = (*recordIDIndex)[fields.recordID];
  entry.position = position;
  entry.label = fields.label;
  entry.signatureHash = fields.signatureHash;
  entry.unsignedCertHash = fields.unsignedCertHash;
  entry.subjectNameHash = fields.subjectNameHash;
  entry.subjectPublicKeyInfoHash = fields.subjectPublicKeyInfoHash;
  entry.issuerAndSerialNumberHash = fields.issuerAndSerialNumberHash;

  const UniqueIndexValue unique{position, fields.recordID};
  const MultiIndexValue multi{static_cast<uint32_t>(position), fields.recordID};
  labelIndex.insert(fields.label, unique);
  signatureHashIndex.insert(fields.signatureHash, unique);
  unsignedCertHashIndex.insert(fields.unsignedCertHash, unique);
  subjectNameHashIndex.insert(fields.subjectNameHash, multi);
  subjectPublicKeyInfoHashIndex.insert(fields.subjectPublicKeyInfoHash, multi);
  issuerAndSerialNumberHashIndex.insert(fields.issuerAndSerialNumberHash, unique);
}

void FileDBKeyMasterIndex::insert(uint64_t position, FileDBKeyRecordFields&& fields) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "insert");
  const UniqueIndexValue unique{position, fields.recordID};
  const MultiIndexValue multi{static_cast<uint32_t>(position), fields.recordID};
  labelIndex.insert(fields.label, unique);
  signatureHashIndex.insert(fields.signatureHash, unique);
  unsignedCertHashIndex.insert(fields.unsignedCertHash, unique);
  subjectNameHashIndex.insert(fields.subjectNameHash, multi);
  subjectPublicKeyInfoHashIndex.insert(fields.subjectPublicKeyInfoHash, multi);
  issuerAndSerialNumberHashIndex.insert(fields.issuerAndSerialNumberHash, unique);

  KeyIndexEntry& entry = (*recordIDIndex)[fields.recordID];
  entry.position = position;
  entry.label = std::move(fields.label);
  entry.signatureHash = std::move(fields.signatureHash);
  entry.unsignedCertHash = std::move(fields.unsignedCertHash);
  entry.subjectNameHash = std::move(fields.subjectNameHash);
  entry.subjectPublicKeyInfoHash = std::move(fields.subjectPublicKeyInfoHash);
  entry.issuerAndSerialNumberHash = std::move(fields.issuerAndSerialNumberHash);
}

void FileDBKeyMasterIndex::erase(uint32_t recordID, const KeyIndexEntry& entry) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "erase");
  eraseKeys(recordID, entry.position, entry.label, entry.signatureHash, entry.unsignedCertHash,
            entry.subjectNameHash, entry.subjectPublicKeyInfoHash, entry.issuerAndSerialNumberHash);
  // Last: entry may be the one stored here, and goes with it.
  recordIDIndex->erase(recordID);
}

void FileDBKeyMasterIndex::erase(uint64_t position, const FileDBKeyRecordFields& fields) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "erase");
  eraseKeys(fields.recordID, position, fields.label, fields.signatureHash, fields.unsignedCertHash,
            fields.subjectNameHash, fields.subjectPublicKeyInfoHash, fields.issuerAndSerialNumberHash);
  recordIDIndex->erase(fields.recordID);
}

void FileDBKeyMasterIndex::erase() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "erase");
  labelIndex.erase();
  signatureHashIndex.erase();
  unsignedCertHashIndex.erase();
  subjectNameHashIndex.erase();
  subjectPublicKeyInfoHashIndex.erase();
  issuerAndSerialNumberHashIndex.erase();
  recordIDIndex->clear();
}

void FileDBKeyMasterIndex::eraseKeys(uint32_t recordID, uint64_t position, const ZEFBuffer& label,
                                     const ZEFBuffer& signatureHash, const ZEFBuffer& unsignedCertHash,
                                     const ZEFBuffer& subjectNameHash, const ZEFBuffer& subjectPublicKeyInfoHash,
                                     const ZEFBuffer& issuerAndSerialNumberHash) {
  // A unique key goes only while it still names this record: when a later
  // slot took it over at connect time, that record keeps it.
  labelIndex.eraseOwned(label, recordID);
  signatureHashIndex.eraseOwned(signatureHash, recordID);
  unsignedCertHashIndex.eraseOwned(unsignedCertHash, recordID);
  // Only this record's value goes; other records with the subject or key stay.
  const MultiIndexValue multi{static_cast<uint32_t>(position), recordID};
  subjectNameHashIndex.erase(subjectNameHash, multi);
  subjectPublicKeyInfoHashIndex.erase(subjectPublicKeyInfoHash, multi);
  issuerAndSerialNumberHashIndex.eraseOwned(issuerAndSerialNumberHash, recordID);
}
