// FileDBUniqueIndex: an in-memory index from a byte-string key (a record
// label or a 20-byte SHA-1 digest) to the one record that has it.
//
// The index owns copies of every key and value; callers keep nothing alive
// for it. The entries are one array sorted by key (ZEFBuffer::compare's
// order), keys held inline: a lookup is a binary search, an insert or erase
// moves the entries after it (no allocation per entry). A table's connect
// fills it in bulk (beginBulk ... endBulk): entries are appended and sorted
// once, a later entry of a key taking it over as a later insert would.
// Uniqueness is the master index's business: insert replaces the value of a
// key already there.
//
// Thread rule: no lock inside; the storage that owns the master index
// serialises every use.
#ifndef DBFILE_FILEDBUNIQUEINDEX_H
#define DBFILE_FILEDBUNIQUEINDEX_H

#include <cstdint>
#include <vector>

#include "filedbindexkey.h"
#include "zef/zefbuffer.h"

// What a unique index holds for one record.
struct UniqueIndexValue {
  uint64_t position;  // byte offset of the record's slot
  uint64_t recordID;  // the record identifier, zero-extended
};

class FileDBUniqueIndex {
 public:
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
  size_t size() const { return entries.size(); }

  // Between the two, insert appends without looking and nothing else may
  // be called; endBulk sorts and keeps the last value given for each key.
  void beginBulk();
  void endBulk();

 private:
  struct Entry {
    FileDBIndexKey key;
    UniqueIndexValue value;
    uint64_t order;  // insertion order in bulk: the sort keeps equal keys in it
  };
  std::vector<Entry>::iterator lowerBound(const ZEFBuffer& key);
  std::vector<Entry>::const_iterator lowerBound(const ZEFBuffer& key) const;

  std::vector<Entry> entries;
  bool bulk = false;
};

#endif  // DBFILE_FILEDBUNIQUEINDEX_H
