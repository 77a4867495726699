// FileDBFileSystem: the file-system calls under every table file on disk.
//
// FileDBBinaryFile makes each of its system calls through the object that
// current() answers: by default the POSIX one (this class itself), in tests
// one that injects faults or records what a power cut could leave. Every
// call returns what the system call would (-1 with errno set, or the error
// number for the open calls) and never throws.
//
// A create, rename or unlink is durable only once the directory that holds
// the name has been flushed: syncDirectory(path) flushes the directory of
// path (its parent), and callers make it after every such call on a table,
// a journal or a kept copy.
//
// Threads: install() is meant for a test's set-up, with no file open.
#ifndef DBFILE_FILEDBFILESYSTEM_H
#define DBFILE_FILEDBFILESYSTEM_H

#include <sys/types.h>

#include <cstdint>

#include "zef/zefstring.h"

class FileDBFileSystem {
 public:
  FileDBFileSystem() = default;
  virtual ~FileDBFileSystem() = default;
  FileDBFileSystem(const FileDBFileSystem&) = delete;
  FileDBFileSystem& operator=(const FileDBFileSystem&) = delete;

  // The file system every disk file uses now.
  static FileDBFileSystem& current();
  // Makes fs the current one (null: the POSIX one); the previous one.
  static FileDBFileSystem* install(FileDBFileSystem* fs);

  // Opens as the toolkit's zef_openExclusive / zef_openSharedRead do: 0, or
  // an error number (-1 with lockError set when the hold was refused).
  virtual int openExclusive(int& fd, const ZEFString& path, int flags, unsigned perm, int* lockError);
  virtual int openSharedRead(int& fd, const ZEFString& path, int flags, int* lockError);
  virtual ssize_t read(int fd, void* buffer, size_t length);
  virtual ssize_t write(int fd, const void* data, size_t length);
  virtual off_t seek(int fd, off_t offset, int whence);
  // Truncates or extends (new bytes zero).
  virtual int truncate(int fd, uint64_t size);
  virtual int64_t size(int fd);
  virtual int sync(int fd);
  virtual int close(int fd);
  virtual int rename(const char* from, const char* to);
  virtual int unlink(const char* path);
  // Flushes the directory that holds path: 0 or -1 with errno.
  virtual int syncDirectory(const ZEFString& path);
};

#endif  // DBFILE_FILEDBFILESYSTEM_H
