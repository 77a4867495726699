// FileDBCRLMasterIndex: every index of the CRL table.
//
// Unique indexes on the label and on the SHA-1 digests of the CRL's
// signature and tbsCertList; a multi index on the digest of the issuer name
// (several CRLs may come from one issuer); and recordIDIndex, from each
// record identifier to the record's slot position and copies of its keys.
//
// Invariant and thread rule as for the key table's master index: every
// identifier in recordIDIndex has its keys in every member index; no lock
// inside, the owning storage serialises every use.
#ifndef DBFILE_FILEDBCRLMASTERINDEX_H
#define DBFILE_FILEDBCRLMASTERINDEX_H

#include <cstdint>
#include <map>
#include <memory>

#include "filedbcrlrecordfields.h"
#include "filedbmultiindex.h"
#include "filedbuniqueindex.h"
#include "zef/zefbuffer.h"

// What recordIDIndex holds for one CRL record.
struct CRLIndexEntry {
  uint64_t position;
  ZEFBuffer label;
  ZEFBuffer signatureHash;
  ZEFBuffer unsignedCRLHash;
  ZEFBuffer issuerNameHash;
};

class FileDBCRLMasterIndex {
 public:
  using RecordIDMap = std::map<uint32_t, CRLIndexEntry>;

  FileDBCRLMasterIndex();
  ~FileDBCRLMasterIndex();
  FileDBCRLMasterIndex(const FileDBCRLMasterIndex&) = delete;
  FileDBCRLMasterIndex& operator=(const FileDBCRLMasterIndex&) = delete;

  // The entry of a record identifier, or null. Valid until the next change.
  CRLIndexEntry* find(uint32_t recordID);
  const CRLIndexEntry* find(uint32_t recordID) const;

  // Throws ZEFDBException for the first unique key of fields already
  // indexed, in this order: 574020 record identifier, 574021 label, 574022
  // signature digest, 574026 tbsCertList digest. Changes nothing.
  void uniqueKeyIntegrityCheck(const FileDBCRLRecordFields& fields) const;

  // Enters the record at position under every key; nothing is checked.
  void insert(uint64_t position, const FileDBCRLRecordFields& fields);
  // The same, moving the keys of fields into the identifier's entry.
  void insert(uint64_t position, FileDBCRLRecordFields&& fields);
  // Takes record recordID out of every index by the keys kept in entry.
  void erase(uint32_t recordID, const CRLIndexEntry& entry);
  // The same with the keys and identifier of fields and the given position.
  void erase(uint64_t position, const FileDBCRLRecordFields& fields);
  // Empties every index.
  void erase();
  // The records indexed (one identifier each).
  size_t size() const { return recordIDIndex->size(); }
  // Filling at connect: every member index appends between the two and
  // sorts once at the end (the same content as one insert after another).
  void beginBulk();
  void endBulk();

  FileDBUniqueIndex labelIndex;
  FileDBUniqueIndex signatureHashIndex;
  FileDBUniqueIndex unsignedCRLHashIndex;
  FileDBMultiIndex issuerNameHashIndex;
  std::unique_ptr<RecordIDMap> recordIDIndex;
};

#endif  // DBFILE_FILEDBCRLMASTERINDEX_H
