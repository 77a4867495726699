// FileDBKeyMasterIndex: every index of the key table.
//
// Unique indexes (a key names at most one record) on the label and on the
// SHA-1 digests of the certificate's signature, tbsCertificate and
// IssuerAndSerialNumber; multi indexes (any number of records) on the
// digests of the subject name and the subject public key info; and
// recordIDIndex, from each record identifier to the record's slot position
// and copies of the keys it was indexed under, so that a record can be taken
// out of every index without reading its slot again.
//
// Invariant between operations: every identifier in recordIDIndex has its
// keys in every member index, and every unique-index value names a record in
// recordIDIndex. insert without a prior uniqueKeyIntegrityCheck is the only
// way to break it (a later record then takes over a unique key).
//
// The members are open to the owning storage, which looks records up in them
// directly. Thread rule: no lock inside; the storage serialises every use.
#ifndef DBFILE_FILEDBKEYMASTERINDEX_H
#define DBFILE_FILEDBKEYMASTERINDEX_H

#include <cstdint>
#include <map>
#include <memory>

#include "filedbkeyrecordfields.h"
#include "filedbmultiindex.h"
#include "filedbuniqueindex.h"
#include "zef/zefbuffer.h"

// What recordIDIndex holds for one key record.
struct KeyIndexEntry {
  uint64_t position;
  ZEFBuffer label;
  ZEFBuffer signatureHash;
  ZEFBuffer unsignedCertHash;
  ZEFBuffer subjectNameHash;
  ZEFBuffer subjectPublicKeyInfoHash;
  ZEFBuffer issuerAndSerialNumberHash;
};

class FileDBKeyMasterIndex {
 public:
  using RecordIDMap = std::map<uint32_t, KeyIndexEntry>;

  FileDBKeyMasterIndex();
  ~FileDBKeyMasterIndex();
  FileDBKeyMasterIndex(const FileDBKeyMasterIndex&) = delete;
  FileDBKeyMasterIndex& operator=(const FileDBKeyMasterIndex&) = delete;

  // The entry of a record identifier, or null. Valid until the next change.
  KeyIndexEntry* find(uint32_t recordID);
  const KeyIndexEntry* find(uint32_t recordID) const;

  // Throws ZEFDBException for the first unique key of fields already
  // indexed, checked in this order: 574020 record identifier, 574021 label,
  // 574022 signature digest, 574023 tbsCertificate digest, 574024
  // issuer-and-serial-number digest. Changes nothing.
  void uniqueKeyIntegrityCheck(const FileDBKeyRecordFields& fields) const;

  // Enters the record at position under every key of fields; nothing is
  // checked (an identifier or unique key already present is taken over).
  void insert(uint64_t position, const FileDBKeyRecordFields& fields);
  // The same, moving the keys of fields into the identifier's entry.
  void insert(uint64_t position, FileDBKeyRecordFields&& fields);
  // Takes record recordID out of every index by the keys kept in entry
  // (which may be the entry find returned; it is read before it is freed).
  void erase(uint32_t recordID, const KeyIndexEntry& entry);
  // The same with the keys and identifier of fields and the given position.
  void erase(uint64_t position, const FileDBKeyRecordFields& fields);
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
  FileDBUniqueIndex unsignedCertHashIndex;
  FileDBMultiIndex subjectNameHashIndex;
  FileDBMultiIndex subjectPublicKeyInfoHashIndex;
  FileDBUniqueIndex issuerAndSerialNumberHashIndex;
  std::unique_ptr<RecordIDMap> recordIDIndex;
};

#endif  // DBFILE_FILEDBKEYMASTERINDEX_H
