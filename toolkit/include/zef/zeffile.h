// File functions of the toolkit.
//
// Holds between processes are open-file-description locks (F_OFD_SETLK) over
// the file's bytes from 0 to 2^62: an exclusive open takes a write lock, a
// shared open a read lock. A conflicting hold refuses the open at once (no
// waiting), with the lock error in *lockError and -1 as the result. Holds
// are released when the descriptor is closed. A writer that waits for
// readers to let go announces its intent (zef_announceWrite): while the
// intent stands, new shared opens are refused like conflicting ones.
#ifndef ZEF_ZEFFILE_H
#define ZEF_ZEFFILE_H

#include <cstdint>
#include <cstdio>

#include "zef/zefstring.h"

// Opens path with flags (O_RDWR, O_CREAT, O_EXCL ...) and permission perm and
// holds it exclusively. 0 with fd >= 0 on success; otherwise the errno of the
// failed open (17 when O_EXCL was asked and the file exists) with fd -1, or -1
// with *lockError set to the lock's errno when the file is held by another.
int zef_openExclusive(int& fd, const ZEFString& path, int flags, unsigned perm, int* lockError = nullptr);
// The same for a hold for shared reading; refused also while another open
// announces a writer's intent on the file.
int zef_openSharedRead(int& fd, const ZEFString& path, int flags, int* lockError = nullptr);
// Announces a writer's intent to hold path exclusively: a write lock on the
// byte at 2^62 through a descriptor of its own, which the caller keeps
// while it tries to open the file and then closes (closing withdraws the
// intent, as does the end of the process). 0 with fd >= 0, or the errno of
// the open or of the lock (EAGAIN when another writer has announced, or a
// hold over the whole file conflicts) with fd -1.
int zef_announceWrite(int& fd, const ZEFString& path);

// A new temporary file open for reading and writing, or null. path receives
// its name; deleteOnClose tells whether the caller must delete it by name.
std::FILE* zef_tmpfile(ZEFString& path, bool& deleteOnClose);
int zef_fileno(std::FILE* stream);
// 0 when the file was deleted, else errno.
int zef_deletetmpfile(const ZEFString& path);

// Byte-range locks; 0 on success, else errno. mode 0 shared, else exclusive.
int zef_lockfile(int fd, uint64_t offset, uint64_t length, int mode);
int zef_unlockfile(int fd, uint64_t offset, uint64_t length);

// 0 on success, else -1 with errno set.
int zef_chsize(int fd, uint64_t size);
// Size in bytes, -1 on failure (errno set).
int64_t zef_filesize(int fd);
// 0 and the absolute path (not resolving links; "." and ".." segments folded),
// else -1 with errno set.
int zef_fullpath(ZEFString& out, const ZEFString& path);
// access(2): 0 when the path exists (mode 0), else -1 with errno set.
int zef_access(const ZEFString& path, int mode);
// 0 on success, else -1 with errno set.
int zef_rename(const char* from, const char* to);

#endif  // ZEF_ZEFFILE_H
