// FileDBUniqueIndex: an in-memory index from a byte-string key (a record
// label or a 20-byte SHA-1 digest) to the one record that has it.
//
// The index owns its map and copies of every key and value; callers keep
// nothing alive for it. Keys are ordered by ZEFBuffer::compare, so every
// operation is logarithmic in the number of entries. Uniqueness is the
// master index's business: insert replaces the value of a key already there.
//
// Thread rule: no lock inside; the storage that owns the master index
// serialises every use.
#ifndef DBFILE_FILEDBUNIQUEINDEX_H
#define DBFILE_FILEDBUNIQUEINDEX_H

#include <cstdint>
#include <map>
#include <memory>

#include "zef/zefbuffer.h"

// What a unique index holds for one record.
struct UniqueIndexValue {
  uint64_t position;  // byte offset of the record's slot
  uint64_t recordID;  // the record identifier, zero-extended
};

class FileDBUniqueIndex {
 public:
  using Map = std::map<ZEFBuffer, UniqueIndexValue, ZEFBufferLess>;

  FileDBUniqueIndex();
  ~FileDBUniqueIndex();
  FileDBUniqueIndex(const FileDBUniqueIndex&) = delete;
  FileDBUniqueIndex& operator=(const FileDBUniqueIndex&) = delete;

  // The value stored under key, or null. The pointer stays valid until the
  // index next changes.
  UniqueIndexValue* find(const ZEFBuffer& key);
  const UniqueIndexValue* find(const ZEFBuffer& key) const;

  // Stores value under key; a key already present gets the new value.
  void insert(const ZEFBuffer& key, const UniqueIndexValue& value);

  // Removes key and its value; an absent key is no error.
  void erase(const ZEFBuffer& key);
  // Removes every entry.
  void erase();
  // Removes key only while its value names the record recordID; a key that
  // another record has taken over since stays.
  void eraseOwned(const ZEFBuffer& key, uint64_t recordID);

  // Number of keys held.
  size_t size() const { return map->size(); }

 private:
  std::unique_ptr<Map> map;
};

#endif  // DBFILE_FILEDBUNIQUEINDEX_H
