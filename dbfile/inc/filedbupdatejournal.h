// FileDBUpdateJournal: the journal of one update in place of a disk table.
//
// A process killed in the middle of a slot's rewrite can leave the slot torn
// (part new, part old). So before a slot of a disk table is rewritten, its
// old bytes and the old header go to "<table file>.update" (the bytes of
// FileDBJournalCodec), flushed with its directory; the journal is removed
// once the new slot and header are flushed. The repair routine puts the old
// slot and header back from a complete journal, but only when that makes the
// table open, so a stale journal can never undo later commits.
//
// Written and flushed by the constructor (nothing for a string image, whose
// update cannot be torn on disk); removed by done() after the change has
// been committed. A journal that cannot be removed is emptied first, and one
// that can be neither sets the storage's refusal flag. Destroyed without
// done(), after the change failed and the storage's undo put the old bytes
// back, it is removed the same way; when that undo failed (the refusal flag
// is set), the journal is the only record of the old slot and stays for the
// repair.
#ifndef DBFILE_FILEDBUPDATEJOURNAL_H
#define DBFILE_FILEDBUPDATEJOURNAL_H

#include <cstdint>
#include <memory>

#include "zef/zefstring.h"

class FileDBBinaryFile;

class FileDBUpdateJournal {
 public:
  // Suffix of the journal beside its table.
  static constexpr const char* kSuffix = ".update";

  // Keeps the header (H bytes at 0) and the slot of L bytes at position of
  // table; a null table (a string image) keeps nothing. refuse is the
  // storage's flag that makes it refuse every further operation.
  FileDBUpdateJournal(FileDBBinaryFile* table, uint32_t H, uint32_t L, uint64_t position, bool& refuse);
  ~FileDBUpdateJournal();
  FileDBUpdateJournal(const FileDBUpdateJournal&) = delete;
  FileDBUpdateJournal& operator=(const FileDBUpdateJournal&) = delete;

  // The change is committed: the journal is emptied and removed.
  void done();

 private:
  bool& refuse_;
  std::unique_ptr<FileDBBinaryFile> journal_;
  ZEFString name_;
};

#endif  // DBFILE_FILEDBUPDATEJOURNAL_H
