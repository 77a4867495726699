/*
 * Puts the operating system's file operations behind one replaceable object. Callers get it from
 * current(), which returns the installed object or, when there is none, a built-in one that
 * forwards to POSIX calls and zef helpers.
 */
#include "filedbfilesystem.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "zef/zeffile.h"

namespace {

FileDBFileSystem*& installed() {
  static FileDBFileSystem* fs = nullptr;
  return fs;
}

}  // namespace

FileDBFileSystem& FileDBFileSystem::current() {
  static FileDBFileSystem posix;
  FileDBFileSystem* fs = installed();
  return fs != nullptr ? *fs : posix;
}

// Returns the previous object so that the caller can put it back; null restores the built-in one.
// Only the pointer is kept, so the object must outlive its installation.
FileDBFileSystem* FileDBFileSystem::install(FileDBFileSystem* fs) {
  FileDBFileSystem* previous = installed();
  installed() = fs;
  return previous;
}

int FileDBFileSystem::openExclusive(int& fd, const ZEFString& path, int flags, unsigned perm, int* lockError) {
  return zef_openExclusive(fd, path, flags, perm, lockError);
}

int FileDBFileSystem::openSharedRead(int& fd, const ZEFString& path, int flags, int* lockError) {
  return zef_openSharedRead(fd, path, flags, lockError);
}

// As with the system call, fewer bytes than asked for may arrive, and 0 means end of file.
ssize_t FileDBFileSystem::read(int fd, void* buffer, size_t length) { return ::read(fd, buffer, length); }

ssize_t FileDBFileSystem::write(int fd, const void* data, size_t length) { return ::write(fd, data, length); }

off_t FileDBFileSystem::seek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }

int FileDBFileSystem::truncate(int fd, uint64_t size) { return zef_chsize(fd, size); }

int64_t FileDBFileSystem::size(int fd) { return zef_filesize(fd); }

int FileDBFileSystem::sync(int fd) { return ::fsync(fd); }

int FileDBFileSystem::close(int fd) { return ::close(fd); }

int FileDBFileSystem::rename(const char* from, const char* to) { return zef_rename(from, to); }

int FileDBFileSystem::unlink(const char* path) { return ::unlink(path); }

// Syncing a file does not by itself make its directory entry durable, so after a name is created,
// renamed or removed the directory holding it is synced too.
int FileDBFileSystem::syncDirectory(const ZEFString& path) {
  const std::string& p = path.str();
  const size_t slash = p.rfind('/');
  // "/data/x.db" gives "/data", "/x.db" gives "/", and "x.db" gives ".".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int result = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  // close may have overwritten errno, so the caller gets the value fsync left.
  if (result != 0) errno = error;
  return result;
}
