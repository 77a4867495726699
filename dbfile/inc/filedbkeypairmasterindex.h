// FileDBKeyPairMasterIndex: every index of the key-pair table.
//
// Unique indexes on the label and on the SHA-1 digest of the request's
// subject public key info (a public key occurs only once among the key
// pairs), and recordIDIndex, from each record identifier to the record's
// slot position and copies of its keys.
//
// Invariant and thread rule as for the key table's master index: every
// identifier in recordIDIndex has its keys in both unique indexes; no lock
// inside, the owning storage serialises every use.
#ifndef DBFILE_FILEDBKEYPAIRMASTERINDEX_H
#define DBFILE_FILEDBKEYPAIRMASTERINDEX_H

#include <cstdint>
#include <map>
#include <memory>

#include "filedbkeypairrecordfields.h"
#include "filedbuniqueindex.h"
#include "zef/zefbuffer.h"

// What recordIDIndex holds for one key-pair record.
struct KeyPairIndexEntry {
  uint64_t position;
  ZEFBuffer label;
  ZEFBuffer subjectPublicKeyInfoHash;
};

class FileDBKeyPairMasterIndex {
 public:
  using RecordIDMap = std::map<uint32_t, KeyPairIndexEntry>;

  FileDBKeyPairMasterIndex();
  ~FileDBKeyPairMasterIndex();
  FileDBKeyPairMasterIndex(const FileDBKeyPairMasterIndex&) = delete;
  FileDBKeyPairMasterIndex& operator=(const FileDBKeyPairMasterIndex&) = delete;

  // The entry of a record identifier, or null. Valid until the next change.
  KeyPairIndexEntry* find(uint32_t recordID);
  const KeyPairIndexEntry* find(uint32_t recordID) const;

  // Throws ZEFDBException for the first unique key of fields already
  // indexed, in this order: 574020 record identifier, 574021 label, 574025
  // public-key digest. Changes nothing.
  void uniqueKeyIntegrityCheck(const FileDBKeyPairRecordFields& fields) const;

  // Enters the record at position under every key; nothing is checked.
  void insert(uint64_t position, const FileDBKeyPairRecordFields& fields);
  // The same, moving the keys of fields into the identifier's entry.
  void insert(uint64_t position, FileDBKeyPairRecordFields&& fields);
  // Takes record recordID out of every index by the keys kept in entry.
  void erase(uint32_t recordID, const KeyPairIndexEntry& entry);
  // The same with the keys and identifier of fields.
  void erase(uint64_t position, const FileDBKeyPairRecordFields& fields);
  // Empties every index.
  void erase();
  // The records indexed (one identifier each).
  size_t size() const { return recordIDIndex->size(); }
  // Filling at connect: every member index appends between the two and
  // sorts once at the end (the same content as one insert after another).
  void beginBulk();
  void endBulk();

  FileDBUniqueIndex labelIndex;
  FileDBUniqueIndex subjectPublicKeyInfoHashIndex;
  std::unique_ptr<RecordIDMap> recordIDIndex;
};

#endif  // DBFILE_FILEDBKEYPAIRMASTERINDEX_H
