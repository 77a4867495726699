// FileDBCommit: how a change of a table reaches the disk.
//
// A change writes its slots first; the commit then writes the header that
// describes them. Outside a batch that is the sealed commit (seal): the
// barrier (the table is flushed, so the slots are on disk before a header
// that counts them can be), the database hash over header and slots (from
// the slots held in memory, FileDBDatabaseHash, so no slot is read), the
// header at offset 0, and a second flush. A power cut leaves either the old
// header over the new slots or the new table; a header never reaches the
// disk before its slots.
//
// Inside a batch a change writes its header without a database hash and
// without a flush (writeUnsealed): the header on disk keeps step with the
// one in memory, which an undo reads back, and the batch's commit seals the
// table once.
//
// A commit lives for one call: it is made over the storage's file, header,
// database hash and slots as they stand.
#ifndef DBFILE_FILEDBCOMMIT_H
#define DBFILE_FILEDBCOMMIT_H

#include <cstdint>

class FileDBBinaryFile;
class FileDBDatabaseHash;
class FileDBHeader;
class ZEFPasswordEncryptor;

class FileDBCommit {
 public:
  FileDBCommit(FileDBBinaryFile& file, FileDBHeader& header, FileDBDatabaseHash& hash, const uint8_t* slots)
      : file_(file), header_(header), hash_(hash), slots_(slots) {}

  // The header with a new salt and header hash under key, then, in a batch,
  // written unsealed, else sealed.
  void commit(const ZEFPasswordEncryptor& key, bool inBatch);
  // Barrier, database hash under key, header, flush (the header hash as it
  // is in the header).
  void seal(const ZEFPasswordEncryptor& key);
  // The commit of a batch: barrier (every slot and header the batch wrote),
  // then a new salt and header hash under key, database hash, header, flush.
  void sealBatch(const ZEFPasswordEncryptor& key);
  // The header at offset 0, nothing flushed.
  void writeUnsealed();

 private:
  // After the barrier: database hash under key, header, flush.
  void hashAndWrite(const ZEFPasswordEncryptor& key);

  FileDBBinaryFile& file_;
  FileDBHeader& header_;
  FileDBDatabaseHash& hash_;
  const uint8_t* slots_;
};

#endif  // DBFILE_FILEDBCOMMIT_H
