// filedb_companion: the files a table keeps beside it for the length of one
// change (the journal of an update, the kept copy of a rewrite) and how they
// are dropped once the change no longer needs them.
//
// A companion is dropped in two steps: emptied and flushed first, so that
// one that cannot be removed can never be restored over later commits (the
// next read-write open removes it), then removed, with its directory
// flushed. One that can be neither emptied nor removed leaves its storage
// refusing further changes; that is the caller's to decide.
#ifndef DBFILE_FILEDBCOMPANION_H
#define DBFILE_FILEDBCOMPANION_H

#include "zef/zefstring.h"

class FileDBBinaryFile;

namespace filedb_companion {

// Sets the open companion f to 0 bytes and flushes it; false (the failure
// traced) when that fails.
bool empty(FileDBBinaryFile& f) noexcept;

// Removes the companion by name and flushes its directory; false (the
// failure traced) when it could not be removed.
bool remove(const ZEFString& name) noexcept;

// Flushes the directory after a removal that nothing depends on (a
// companion already emptied, or stale): a failure is traced, not thrown.
void syncDirectoryAfterRemoval(const ZEFString& name) noexcept;

}  // namespace filedb_companion

#endif  // DBFILE_FILEDBCOMPANION_H
