#include "faultseam.h"

#include <fcntl.h>

#include <unistd.h>

#include <cerrno>

namespace zefseam {

FaultingFileSystem::FaultingFileSystem(uint64_t k, Fault fault)
    : k_(k), fault_(fault), previous_(FileDBFileSystem::install(this)) {}

FaultingFileSystem::~FaultingFileSystem() { FileDBFileSystem::install(previous_); }

bool FaultingFileSystem::hit(const char* call) {
  ++count_;
  if (count_ < k_ || (!fault_.sticky && count_ != k_)) return false;
  if (!fired_) firedCall_ = call;
  fired_ = true;
  return true;
}

int FaultingFileSystem::openExclusive(int& fd, const ZEFString& path, int flags, unsigned perm, int* lockError) {
  if ((flags & O_CREAT) != 0 && hit("create")) {
    fd = -1;
    return error();
  }
  return FileDBFileSystem::openExclusive(fd, path, flags, perm, lockError);
}

ssize_t FaultingFileSystem::write(int fd, const void* data, size_t length) {
  if (!hit("write")) return FileDBFileSystem::write(fd, data, length);
  if (fault_.error == 0 && count_ == k_) {
    // A short write, torn at the next page boundary (a write within one
    // page goes whole or not at all, as the disk does it); the rest,
    // written again, fails as on a full disk unless the fault is not
    // sticky.
    const off_t at = FileDBFileSystem::seek(fd, 0, SEEK_CUR);
    const size_t part = at < 0 ? 0 : static_cast<size_t>(4096 - at % 4096);
    if (part < length) return FileDBFileSystem::write(fd, data, part);
  }
  errno = error();
  return -1;
}

int FaultingFileSystem::truncate(int fd, uint64_t size) {
  if (!hit("resize")) return FileDBFileSystem::truncate(fd, size);
  errno = error();
  return -1;
}

int FaultingFileSystem::sync(int fd) {
  if (!hit("fsync")) return FileDBFileSystem::sync(fd);
  errno = error();
  return -1;
}

int FaultingFileSystem::rename(const char* from, const char* to) {
  if (!hit("rename")) return FileDBFileSystem::rename(from, to);
  errno = error();
  return -1;
}

int FaultingFileSystem::unlink(const char* path) {
  if (!hit("unlink")) return FileDBFileSystem::unlink(path);
  errno = error();
  return -1;
}

int FaultingFileSystem::syncDirectory(const ZEFString& path) {
  if (!hit("fsync of a directory")) return FileDBFileSystem::syncDirectory(path);
  errno = error();
  return -1;
}

}  // namespace zefseam
