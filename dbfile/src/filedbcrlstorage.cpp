#include "filedbcrlstorage.h"

#include "zef/zefconnectinfo.h"

FileDBCRLStorage::FileDBCRLStorage(const ZEFDBConnectInfo& d, const ZEFString& fileName) : Base(d, fileName) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBCRLStorage::ctor");
  connectTable();
}

FileDBCRLStorage::~FileDBCRLStorage() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBCRLStorage::dtor");
}

std::unique_ptr<FileDBCRLRecordFields> FileDBCRLStorage::makeFields(const ZEFASNCRLRecord& record, uint32_t flag,
                                                                    FileDBCRLRecordFields*) {
  return std::make_unique<FileDBCRLRecordFields>(factory(), record, flag);
}

// Slots enter the indexes as read: no renumbering, no decoding, the stored
// digests used as they stand. Two slots with one identifier leave the later
// one in the identifier index.
bool FileDBCRLStorage::addRecordToIndexes(FileDBCRLRecordFields& fields, FileDBIterator& it, uint32_t& highest) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "addRecordToIndexes");
  if (fields.recordID > highest) highest = fields.recordID;
  const uint64_t position = it.getFilePosition(getHeaderSize(), getRecordLength(), getRecordsAllocated());
  masterIndex.insert(position, fields);
  ++it.slotNumber;
  return true;
}

bool FileDBCRLStorage::findUnique(uint32_t kind, const ZEFASNObject& key, uint64_t& position, uint32_t& id) {
  const ZEFAlgorithmFactory& f = factory();
  switch (kind) {
    case 0:
    case 1:
      return findCommonUnique(kind, key, position, id);
    case 2:
      return findInUnique(masterIndex.signatureHashIndex,
                          ZEFDBUtility::getSHA1Digest(ZEFDBUtility::downcastBitString(key), f), position, id);
    case 3:
      return findInUnique(masterIndex.unsignedCRLHashIndex,
                          ZEFDBUtility::getSHA1Digest(ZEFDBUtility::downcastTBSCertList(key), f), position, id);
    default:
      wrongKind(__LINE__);
  }
}

bool FileDBCRLStorage::findUniqueOfFields(uint32_t kind, const FileDBCRLRecordFields& fields, uint32_t& id) {
  switch (kind) {
    case 0:
      id = fields.recordID;
      return true;
    case 1:
      return findIdInUnique(masterIndex.labelIndex, fields.label, id);
    case 2:
      return findIdInUnique(masterIndex.signatureHashIndex, fields.signatureHash, id);
    case 3:
      return findIdInUnique(masterIndex.unsignedCRLHashIndex, fields.unsignedCRLHash, id);
    default:
      wrongKind(__LINE__);
  }
}

void FileDBCRLStorage::checkUpdateConflicts(const CRLIndexEntry& stored, const FileDBCRLRecordFields& updated) {
  checkConflict(masterIndex.labelIndex, stored.label, updated.label, zef_err::kDuplicateLabel, __LINE__);
  checkConflict(masterIndex.signatureHashIndex, stored.signatureHash, updated.signatureHash,
                zef_err::kDuplicateSignature, __LINE__);
  checkConflict(masterIndex.unsignedCRLHashIndex, stored.unsignedCRLHash, updated.unsignedCRLHash,
                zef_err::kDuplicateUnsignedCRL, __LINE__);
}

FileDBMultiIndex* FileDBCRLStorage::multiIndex(uint32_t kind, const ZEFASNObject& key, ZEFBuffer& digest) {
  if (kind != 1) wrongKind(__LINE__);
  digest = ZEFDBUtility::getSHA1Digest(ZEFDBUtility::downcastX500name(key), factory());
  return &masterIndex.issuerNameHashIndex;
}
