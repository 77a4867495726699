// FileDBIterator: the cursor with which a table is walked slot by slot.
//
// It holds no reference to a storage or a file: only the number of the next
// slot not yet delivered and the class name of the table storage it belongs
// to, which the manager checks before use. The storages and the manager
// advance slotNumber directly. An iterator from the manager is the caller's
// and is destroyed through the virtual destructor.
//
// Thread rule: no lock; the manager reads and advances it only while holding
// the lock of the table's storage.
#ifndef DBFILE_FILEDBITERATOR_H
#define DBFILE_FILEDBITERATOR_H

#include <cstdint>

#include "zef/zefdbmanager.h"
#include "zef/zefstring.h"

class FileDBIterator : public ZEFDBIterator {
 public:
  // slotNumber 0; tableName a copy of tableName ("FileDBKeyStorage",
  // "FileDBKeyPairStorage" or "FileDBCRLStorage").
  explicit FileDBIterator(const ZEFConstString& tableName);
  ~FileDBIterator() override;

  // True exactly for "FileDBIterator"; no other name, the base class's
  // included, is recognised.
  bool isKindOf(const ZEFString& name) const override;
  ZEFString getTypeName() const override { return getClassName(); }
  static ZEFString getClassName() { return "FileDBIterator"; }

  // Byte position of slot slotNumber in a table file with a header of
  // headerSize bytes, slots of recordLength bytes and recordsAllocated
  // slots; 0 (never a slot's position) when there is no such slot.
  uint64_t getFilePosition(uint64_t headerSize, uint64_t recordLength, uint64_t recordsAllocated) const;

  uint64_t slotNumber;
  ZEFConstString tableName;
};

#endif  // DBFILE_FILEDBITERATOR_H
