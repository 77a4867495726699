#include "filedbkeystorage.h"

#include "zef/zefconnectinfo.h"

FileDBKeyStorage::FileDBKeyStorage(const ZEFDBConnectInfo& d, const ZEFString& fileName) : Base(d, fileName) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBKeyStorage::ctor");
  connectTable();
}

FileDBKeyStorage::~FileDBKeyStorage() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBKeyStorage::dtor");
}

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

void FileDBKeyStorage::finishBuildIndexes(uint32_t badCount) {
  if (badCount == 0) return;
  ZEFTrace* t = ZEFTrace::s_defaultTracePtr;
  if (t->takes(zef_trace::kComponentDB, zef_trace::kLevelInfo)) {
    t->write(zef_trace::kComponentDB, kSourcePath, __LINE__, zef_trace::kLevelInfo, "badRecordIdCount detected");
  }
}

bool FileDBKeyStorage::findUnique(uint32_t kind, const ZEFASNObject& key, uint64_t& position, uint32_t& id) {
  const ZEFAlgorithmFactory& f = factory();
  switch (kind) {
    case 0:
    case 1:
      return findCommonUnique(kind, key, position, id);
    case 2:
      return findInUnique(masterIndex.signatureHashIndex,
                          ZEFDBUtility::getSHA1Digest(ZEFDBUtility::downcastBitString(key), f), position, id);
    case 3:
      return findInUnique(masterIndex.unsignedCertHashIndex,
                          ZEFDBUtility::getSHA1Digest(ZEFDBUtility::downcastTBSCertificate(key), f), position, id);
    case 4:
      return findInUnique(masterIndex.issuerAndSerialNumberHashIndex,
                          ZEFDBUtility::getSHA1Digest(ZEFDBUtility::downcastIssuerAndSerialNumber(key), f),
                          position, id);
    default:
      wrongKind(__LINE__);
  }
}

bool FileDBKeyStorage::findUniqueOfFields(uint32_t kind, const FileDBKeyRecordFields& fields, uint32_t& id) {
  switch (kind) {
    case 0:
      id = fields.recordID;
      return true;
    case 1:
      return findIdInUnique(masterIndex.labelIndex, fields.label, id);
    case 2:
      return findIdInUnique(masterIndex.signatureHashIndex, fields.signatureHash, id);
    case 3:
      return findIdInUnique(masterIndex.unsignedCertHashIndex, fields.unsignedCertHash, id);
    case 4:
      return findIdInUnique(masterIndex.issuerAndSerialNumberHashIndex, fields.issuerAndSerialNumberHash, id);
    default:
      wrongKind(__LINE__);
  }
}

void FileDBKeyStorage::checkUpdateConflicts(const KeyIndexEntry& stored, const FileDBKeyRecordFields& updated) {
  checkConflict(masterIndex.labelIndex, stored.label, updated.label, zef_err::kDuplicateLabel, __LINE__);
  checkConflict(masterIndex.signatureHashIndex, stored.signatureHash, updated.signatureHash,
                zef_err::kDuplicateSignature, __LINE__);
  checkConflict(masterIndex.unsignedCertHashIndex, stored.unsignedCertHash, updated.unsignedCertHash,
                zef_err::kDuplicateUnsignedCert, __LINE__);
  checkConflict(masterIndex.issuerAndSerialNumberHashIndex, stored.issuerAndSerialNumberHash,
                updated.issuerAndSerialNumberHash, zef_err::kDuplicateIssuerSerial, __LINE__);
}

FileDBMultiIndex* FileDBKeyStorage::multiIndex(uint32_t kind, const ZEFASNObject& key, ZEFBuffer& digest) {
  switch (kind) {
    case 1:
      digest = ZEFDBUtility::getSHA1Digest(ZEFDBUtility::downcastX500name(key), factory());
      return &masterIndex.subjectNameHashIndex;
    case 2:
      digest = ZEFDBUtility::getSHA1Digest(ZEFDBUtility::downcastSubjectPublicKeyInfo(key), factory());
      return &masterIndex.subjectPublicKeyInfoHashIndex;
    default:
      wrongKind(__LINE__);
  }
}
