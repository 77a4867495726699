#include "filedbkeypairstorage.h"

#include "zef/zefconnectinfo.h"

FileDBKeyPairStorage::FileDBKeyPairStorage(const ZEFDBConnectInfo& d, const ZEFString& fileName)
    : Base(d, fileName) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBKeyPairStorage::ctor");
  validateMinorVersionNumber();
  validateFileType();
  lastRecordID = buildIndexes();
}

FileDBKeyPairStorage::~FileDBKeyPairStorage() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBKeyPairStorage::dtor");
}

FileDBKeyPairStorage* FileDBKeyPairStorage::connectFile(const ZEFDBConnectInfo& d, const ZEFString& fileName) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "connectFile");
  if (!d.isKindOf(ZEFDBConnectInfo::FILE::getClassName())) return new FileDBKeyPairStorage(d, fileName);
  if (FileDBStorage* s = FileDBStorage::connectFile(d, fileName, getClassName())) {
    return static_cast<FileDBKeyPairStorage*>(s);
  }
  auto s = std::unique_ptr<FileDBKeyPairStorage>(new FileDBKeyPairStorage(d, fileName));
  insertFileMap(fileName, s.get(), getClassName());
  return s.release();
}

void FileDBKeyPairStorage::newFile(const ZEFDBConnectInfo& d, const ZEFString& fileName) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "newFile");
  FileDBStorage::newFile(d, fileName, kCurrentMinorVersion, kFileType);
}

void FileDBKeyPairStorage::disconnect(FileDBKeyPairStorage*& storage, bool deleteFile) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "disconnect");
  FileDBStorage* s = storage;
  storage = nullptr;
  disconnectStorage(s, deleteFile);
}

std::unique_ptr<FileDBKeyPairRecordFields> FileDBKeyPairStorage::makeFields(const ZEFASNKeyPairRecord& record,
                                                                            uint32_t flag,
                                                                            const FileDBKeyPairRecordFields*) {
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
