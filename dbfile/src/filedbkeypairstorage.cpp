#include "filedbkeypairstorage.h"

#include "zef/zefconnectinfo.h"

FileDBKeyPairStorage::FileDBKeyPairStorage(const ZEFDBConnectInfo& d, const ZEFString& fileName)
    : Base(d, fileName) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBKeyPairStorage::ctor");
  connectTable();
}

FileDBKeyPairStorage::~FileDBKeyPairStorage() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBKeyPairStorage::dtor");
}

std::unique_ptr<FileDBKeyPairRecordFields> FileDBKeyPairStorage::makeFields(const ZEFASNKeyPairRecord& record,
                                                                            uint32_t flag,
                                                                            FileDBKeyPairRecordFields*) {
  return std::make_unique<FileDBKeyPairRecordFields>(factory(), record, flag);
}

bool FileDBKeyPairStorage::addRecordToIndexes(FileDBKeyPairRecordFields& fields, FileDBIterator& it,
                                              uint32_t& highest) {
  return renumberAndAdd(fields, it, highest);
}

bool FileDBKeyPairStorage::findUnique(uint32_t kind, const ZEFASNObject& key, uint64_t& position, uint32_t& id) {
  switch (kind) {
    case 0:
    case 1:
      return findCommonUnique(kind, key, position, id);
    case 2:
      return findInUnique(masterIndex.subjectPublicKeyInfoHashIndex,
                          ZEFDBUtility::getSHA1Digest(ZEFDBUtility::downcastSubjectPublicKeyInfo(key), factory()),
                          position, id);
    default:
      wrongKind(__LINE__);
  }
}

bool FileDBKeyPairStorage::findUniqueOfFields(uint32_t kind, const FileDBKeyPairRecordFields& fields, uint32_t& id) {
  switch (kind) {
    case 0:
      id = fields.recordID;
      return true;
    case 1:
      return findIdInUnique(masterIndex.labelIndex, fields.label, id);
    case 2:
      return findIdInUnique(masterIndex.subjectPublicKeyInfoHashIndex, fields.subjectPublicKeyInfoHash, id);
    default:
      wrongKind(__LINE__);
  }
}

void FileDBKeyPairStorage::checkUpdateConflicts(const KeyPairIndexEntry& stored,
                                                const FileDBKeyPairRecordFields& updated) {
  checkConflict(masterIndex.labelIndex, stored.label, updated.label, zef_err::kDuplicateLabel, __LINE__);
  checkConflict(masterIndex.subjectPublicKeyInfoHashIndex, stored.subjectPublicKeyInfoHash,
                updated.subjectPublicKeyInfoHash, zef_err::kDuplicatePublicKey, __LINE__);
}

FileDBMultiIndex* FileDBKeyPairStorage::multiIndex(uint32_t, const ZEFASNObject&, ZEFBuffer&) { wrongKind(__LINE__); }
