/*
 * Holds a copy of a table while that table is rewritten, in a temporary file or, when disk is set,
 * in a named file beside the table. finish syncs the table before the copy is dropped, so one good
 * version is on disk throughout. An object destroyed with the table touched but not finished
 * leaves the copy in place and sets the caller's refuse flag.
 */
#include "filedbkeptcopy.h"

#include "filedbcompanion.h"
#include "zef/zefexception.h"

FileDBKeptCopy::FileDBKeptCopy(FileDBBinaryFile& table, bool disk, bool& refuse) : table_(table), refuse_(refuse) {
  if (!disk) {
    copy_.openTmpFile();
    return;
  }
  keptName_ = table.getFileName() + kSuffix;
  if (FileDBBinaryFile::exists(keptName_)) FileDBBinaryFile::remove(keptName_);
  copy_.openNew(keptName_);
  kept_ = true;
}

FileDBKeptCopy::~FileDBKeptCopy() {
  if (finished_) return;
  if (tableTouched_) {
    refuse_ = true;
    return;
  }
  if (kept_) discard();
}

void FileDBKeptCopy::copyComplete() {
  copy_.sync();
  if (kept_) FileDBBinaryFile::syncDirectory(keptName_);
}

void FileDBKeptCopy::finish() {
  table_.sync();
  finished_ = true;
  if (kept_) discard();
}

void FileDBKeptCopy::discard() {
  const bool emptied = filedb_companion::empty(copy_);
  try {
    copy_.close();  // closed afterwards even when this throws
  } catch (const ZEFDBException& e) {
    e.trace();
  } catch (...) {
  }
  const bool removed = filedb_companion::remove(keptName_);
  // Emptying or removing is enough; only when both fail does a full copy stay beside the table,
  // and then refuse_ is set.
  if (!emptied && !removed) refuse_ = true;
}
