// FileDBMultiIndex: an in-memory index from a byte-string key (a SHA-1
// digest of a subject name, public key or CRL issuer) to any number of
// records, handed out one at a time through a single cursor.
//
// Entries with the same key stay in the order they were inserted in: a new
// entry goes after every entry with its key. The cursor is a pair of
// positions (next, stop). find(key) sets it to the run of that key; every
// change (insert or erase) resets it to the whole index in key order, so a
// walk must start with find and must not be interleaved with changes or with
// another walk.
//
// The index owns copies of every key and value: one array sorted by key
// (ZEFBuffer::compare's order), equal keys in insertion order, keys held
// inline, so an entry costs no allocation of its own; a lookup is a binary
// search, an insert or erase moves the entries after it. A table's connect
// fills it in bulk (beginBulk ... endBulk: appended, then sorted once with
// equal keys kept in insertion order). Thread rule: no lock inside; the
// owning storage serialises every use.
#ifndef DBFILE_FILEDBMULTIINDEX_H
#define DBFILE_FILEDBMULTIINDEX_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "filedbindexkey.h"
#include "zef/zefbuffer.h"

// What a multi index holds for one record.
struct MultiIndexValue {
  uint32_t position;  // low 32 bits of the byte offset of the record's slot
  uint32_t recordID;
};

class FileDBMultiIndex {
 public:
  // An empty index with an empty cursor: findNext returns null.
  FileDBMultiIndex();
  ~FileDBMultiIndex();
  FileDBMultiIndex(const FileDBMultiIndex&) = delete;
  FileDBMultiIndex& operator=(const FileDBMultiIndex&) = delete;

  // Sets the cursor to the entries stored under key and returns the first
  // of them (null when there is none). Pointers returned by find and
  // findNext stay valid until the index next changes.
  MultiIndexValue* find(const ZEFBuffer& key);
  // The cursor's next value, the cursor moved one on; null (cursor left as
  // it is) once the cursor has reached its stop.
  MultiIndexValue* findNext();

  // Adds an entry after every entry with the same key; resets the cursor.
  void insert(const ZEFBuffer& key, const MultiIndexValue& value);
  // Removes the first entry under key whose value equals value in both
  // fields (nothing when none does); resets the cursor.
  void erase(const ZEFBuffer& key, const MultiIndexValue& value);
  // Removes every entry under key; resets the cursor.
  void erase(const ZEFBuffer& key);
  // Removes every entry; resets the cursor.
  void erase();

  // Number of entries held.
  size_t size() const { return entries.size(); }

  // Between the two, insert appends without looking and nothing else may
  // be called; endBulk sorts (equal keys in insertion order) and resets
  // the cursor.
  void beginBulk();
  void endBulk();

 private:
  struct Entry {
    FileDBIndexKey key;
    MultiIndexValue value;
    uint64_t order;  // insertion order in bulk: the sort keeps equal keys in it
  };
  void resetCursor();
  // The run of key: [first, last).
  void runOf(const ZEFBuffer& key, size_t& first, size_t& last) const;

  std::vector<Entry> entries;
  size_t next = 0;
  size_t stop = 0;
  bool bulk = false;
};

#endif  // DBFILE_FILEDBMULTIINDEX_H
