// FileDBKeptCopy: the temporary image of a whole-file rewrite of a table
// (growth of the record length, compaction).
//
// For a disk table it is the kept copy beside the table ("<table
// file>.rewrite"), made anew: a stale copy left by a killed process is
// garbage once the table itself has opened (the table was either never
// touched or completely rewritten). For a string image it is a temporary
// file. The new image is first written completely to the copy and flushed
// (copyComplete), only then over the table (touchTable, then finish, which
// flushes the table before the copy is dropped). A process killed at any
// moment leaves either the intact table or a complete copy that the repair
// routine restores.
//
// Destroyed before finish(): when the table was touched it is part way
// rewritten, so the complete copy stays on disk for the repair and the
// storage's refusal flag is set (no later commit may seal a half-written
// table); otherwise the copy is dropped. A copy that can be neither emptied
// nor removed sets the refusal flag too.
#ifndef DBFILE_FILEDBKEPTCOPY_H
#define DBFILE_FILEDBKEPTCOPY_H

#include "filedbbinaryfile.h"
#include "zef/zefstring.h"

class FileDBKeptCopy {
 public:
  // Suffix of the kept copy beside its table.
  static constexpr const char* kSuffix = ".rewrite";

  // The copy for table; disk is false for a string image. refuse is the
  // storage's flag that makes it refuse every further operation.
  FileDBKeptCopy(FileDBBinaryFile& table, bool disk, bool& refuse);
  ~FileDBKeptCopy();
  FileDBKeptCopy(const FileDBKeptCopy&) = delete;
  FileDBKeptCopy& operator=(const FileDBKeptCopy&) = delete;

  FileDBBinaryFile& copy() { return copy_; }
  // The copy is complete: flush it, and the directory that names it, before
  // the table is written.
  void copyComplete();
  // The table is about to be written.
  void touchTable() { tableTouched_ = true; }
  // The table holds the new image: flush it, then drop the copy. The
  // rewrite has succeeded once the table is flushed, so a copy that cannot
  // be removed does not fail it.
  void finish();

 private:
  void discard();

  FileDBBinaryFile& table_;
  bool& refuse_;
  FileDBBinaryFile copy_;
  ZEFString keptName_;
  bool kept_ = false;
  bool tableTouched_ = false;
  bool finished_ = false;
};

#endif  // DBFILE_FILEDBKEPTCOPY_H
