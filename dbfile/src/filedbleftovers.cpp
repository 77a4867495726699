/*
 * Deals with the files that an interrupted change leaves beside a table: the update journal, the
 * kept copy and the before-image of a batch. recover runs a recovery limited to such leftovers,
 * refuseUnfinished throws when one of them shows unfinished work, and removeStale deletes the
 * journal and the copy.
 */
#include "filedbleftovers.h"

#include "filedbbatch.h"
#include "filedbbinaryfile.h"
#include "filedbcompanion.h"
#include "filedbkeptcopy.h"
#include "filedbrecovery.h"
#include "filedbupdatejournal.h"
#include "zef/zeferrors.h"
#include "zef/zefexception.h"
#include "zef/zeftrace.h"

namespace {

const char kSourcePath[] = "./dbfile/src/filedbleftovers";

void traceInfo(int line, const char* text) {
  ZEFTrace* t = ZEFTrace::s_defaultTracePtr;
  if (t->takes(zef_trace::kComponentDB, zef_trace::kLevelInfo)) {
    t->write(zef_trace::kComponentDB, kSourcePath, line, zef_trace::kLevelInfo, text);
  }
}

}  // namespace

void FileDBLeftovers::recover(const ZEFPasswordEncryptor& password) const {
  // With none of the three files there, no recovery object is made and the table is not looked at.
  if (!FileDBBinaryFile::exists(table_ + FileDBUpdateJournal::kSuffix) &&
      !FileDBBinaryFile::exists(table_ + FileDBKeptCopy::kSuffix) &&
      !FileDBBinaryFile::exists(table_ + filedb_batch::kBeforeSuffix)) {
    return;
  }
  traceInfo(__LINE__, "recovering the leftovers of an interrupted change");
  FileDBRecovery recovery(table_, password, false, [](const std::string& line) { traceInfo(__LINE__, line.c_str()); });
  recovery.setLeftoversOnly();
  recovery.run();
}

// A before-image whose batch is open counts even for a sound table, which may be whole and yet
// hold changes that were not committed. A journal or kept copy counts only when the table is not
// sound; beside a sound one it is merely stale.
void FileDBLeftovers::refuseUnfinished(bool tableSound) const {
  bool unfinished = false;
  const ZEFString before = table_ + filedb_batch::kBeforeSuffix;
  if (FileDBBinaryFile::exists(before)) unfinished = filedb_batch::readBeforeImage(before).batchOpen;
  if (!tableSound && !unfinished) {
    unfinished = FileDBBinaryFile::exists(table_ + FileDBUpdateJournal::kSuffix) ||
                 FileDBBinaryFile::exists(table_ + FileDBKeptCopy::kSuffix);
  }
  if (!unfinished) return;
  throw ZEFDBException(
      kSourcePath, __LINE__, zef_err::kBadContent,
      "interrupted change of " + table_.str() + ": run a read-write command or repair to finish or undo it");
}

// Deletes without reading, so the table must already be known to be sound: these files may be the
// only way to mend it otherwise. The before-image is left alone.
void FileDBLeftovers::removeStale() const {
  const ZEFString kept = table_ + FileDBKeptCopy::kSuffix;
  if (FileDBBinaryFile::exists(kept)) {
    traceInfo(__LINE__, "removing the stale copy of an earlier rewrite");
    FileDBBinaryFile::remove(kept);
    // Flushes the directory, so that a power cut does not bring the removed name back.
    filedb_companion::syncDirectoryAfterRemoval(kept);
  }
  const ZEFString journal = table_ + FileDBUpdateJournal::kSuffix;
  if (FileDBBinaryFile::exists(journal)) {
    traceInfo(__LINE__, "removing the stale journal of an earlier update");
    FileDBBinaryFile::remove(journal);
    filedb_companion::syncDirectoryAfterRemoval(journal);
  }
}
