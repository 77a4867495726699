// FileDBLeftovers: what an interrupted change can leave beside a disk table
// (the journal of an update in place, FileDBUpdateJournal; the kept copy of
// a whole-file rewrite, FileDBKeptCopy; the before-image of a batch,
// filedbbatch.h), and what opening the table does with them.
//
// A read-write open first lets the repair routine put back what they prove
// (and only that: FileDBRecovery in leftovers-only mode), and once the table
// has opened sound removes a kept copy or journal still there (stale: the
// table was never touched by that change or holds all of it, and a repair
// must never restore one over later commits). A read-only open changes
// nothing: it refuses a table whose leftovers prove an unfinished change
// (574019, with the hint to run a read-write command or repair).
#ifndef DBFILE_FILEDBLEFTOVERS_H
#define DBFILE_FILEDBLEFTOVERS_H

#include "zef/zefpassword.h"
#include "zef/zefstring.h"

class FileDBLeftovers {
 public:
  explicit FileDBLeftovers(const ZEFString& tableFile) : table_(tableFile) {}

  // Before a read-write open: puts back what the leftovers prove. Whatever
  // could not be mended, the open that follows reports with the table's own
  // checks and codes.
  void recover(const ZEFPasswordEncryptor& password) const;
  // Before or after the checks of a read-only open (tableSound: the table
  // passed them): throws 574019 when a before-image says its batch is still
  // open, or, for a table that is not sound, when a journal or kept copy
  // lies beside it.
  void refuseUnfinished(bool tableSound) const;
  // After a read-write open of a sound table: removes a stale kept copy and
  // journal.
  void removeStale() const;

 private:
  ZEFString table_;
};

#endif  // DBFILE_FILEDBLEFTOVERS_H
