// File functions of the toolkit.
//
// Holds are open-file-description locks (F_OFD_SETLK) over the file's bytes
// [0, kIntentOffset): they belong to the open descriptor, not to the
// process, so two opens in one process conflict like two processes do, and
// closing the descriptor releases the hold. A conflicting hold refuses at
// once; nothing waits. The byte at kIntentOffset is a writer's intent: a
// write lock there (zef_announceWrite) makes new shared opens refuse, so
// that readers opening and closing in a loop cannot keep a waiting writer
// out. Holds taken over the whole file (offset 0, length 0) conflict with
// both ranges as before.
#include "zef/zeffile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// NOLINTNEXTLINE(bugprone-not-null-terminated-result): looks for a zero byte, writes nothing
bool hasZeroByte(const ZEFString& s) { return std::memchr(s.data(), '\0', s.size()) != nullptr; }

// Why no file can have this name: ENOENT for an empty one, EINVAL for one with
// a zero byte (the system would see a shorter name); 0 when it is usable.
int pathError(const ZEFString& path) {
  if (path.empty()) return ENOENT;
  if (hasZeroByte(path)) return EINVAL;
  return 0;
}

bool fitsOffset(uint64_t v) { return v <= static_cast<uint64_t>(INT64_MAX); }

// Takes an OFD lock of the given type over [offset, offset+length) (length 0:
// to the end and beyond). 0 or errno.
int setOFDLock(int fd, short type, uint64_t offset, uint64_t length) {
  if (!fitsOffset(offset) || !fitsOffset(length)) return EINVAL;
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  fl.l_pid = 0;  // required for OFD locks
  while (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    if (errno == EINTR) continue;
    return errno != 0 ? errno : EAGAIN;
  }
  return 0;
}

// The first byte past every hold: a writer's intent to hold the file.
constexpr uint64_t kIntentOffset = uint64_t(1) << 62;

// Whether another open holds a writer's intent on fd's file.
bool writerWaits(int fd) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(kIntentOffset);
  fl.l_len = 1;
  while (::fcntl(fd, F_OFD_GETLK, &fl) != 0) {
    if (errno != EINTR) return false;
  }
  return fl.l_type != F_UNLCK;
}

// Opens and holds the file. A truncating open is done after the hold is
// taken, so that a file held by another is never cut short.
int openHeld(int& fd, const ZEFString& path, int flags, unsigned perm, short lockType, int* lockError) {
  fd = -1;
  if (const int e = pathError(path)) return e;
  const bool truncate = (flags & O_TRUNC) != 0;
  int f = ::open(path.c_str(), (flags & ~O_TRUNC) | O_CLOEXEC, static_cast<mode_t>(perm));
  if (f < 0) return errno;
  struct stat st;
  if (::fstat(f, &st) != 0) {
    int e = errno;
    ::close(f);
    return e;
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(f);
    return EISDIR;
  }
  int e = lockType == F_RDLCK && writerWaits(f) ? EAGAIN : setOFDLock(f, lockType, 0, kIntentOffset);
  if (e != 0) {
    ::close(f);
    if (lockError != nullptr) *lockError = e;
    return -1;
  }
  if (truncate && ::ftruncate(f, 0) != 0) {
    e = errno;
    ::close(f);
    return e;
  }
  fd = f;
  return 0;
}

}  // namespace

int zef_openExclusive(int& fd, const ZEFString& path, int flags, unsigned perm, int* lockError) {
  return openHeld(fd, path, flags, perm, F_WRLCK, lockError);
}

int zef_openSharedRead(int& fd, const ZEFString& path, int flags, int* lockError) {
  return openHeld(fd, path, flags, 0, F_RDLCK, lockError);
}

int zef_announceWrite(int& fd, const ZEFString& path) {
  fd = -1;
  if (const int e = pathError(path)) return e;
  // A write lock needs a descriptor open for writing, as the writer's own
  // open will be.
  int f = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (f < 0) return errno;
  const int e = setOFDLock(f, F_WRLCK, kIntentOffset, 1);
  if (e != 0) {
    ::close(f);
    return e;
  }
  fd = f;
  return 0;
}

std::FILE* zef_tmpfile(ZEFString& path, bool& deleteOnClose) {
  deleteOnClose = false;
  const char* dir = std::getenv("TMPDIR");
  std::string pattern = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/zeftmp.XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return nullptr;
  std::FILE* stream = ::fdopen(fd, "w+b");
  if (stream == nullptr) {
    int e = errno;
    ::close(fd);
    ::unlink(name.data());
    errno = e;
    return nullptr;
  }
  path = ZEFString(name.data());
  deleteOnClose = true;
  return stream;
}

int zef_fileno(std::FILE* stream) {
  if (stream == nullptr) {
    errno = EBADF;
    return -1;
  }
  return ::fileno(stream);
}

int zef_deletetmpfile(const ZEFString& path) {
  if (const int e = pathError(path)) return e;
  return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

int zef_lockfile(int fd, uint64_t offset, uint64_t length, int mode) {
  return setOFDLock(fd, mode == 0 ? F_RDLCK : F_WRLCK, offset, length);
}

int zef_unlockfile(int fd, uint64_t offset, uint64_t length) { return setOFDLock(fd, F_UNLCK, offset, length); }

int zef_chsize(int fd, uint64_t size) {
  if (!fitsOffset(size)) {
    errno = EINVAL;
    return -1;
  }
  return ::ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : -1;
}

int64_t zef_filesize(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

int zef_fullpath(ZEFString& out, const ZEFString& path) {
  if (const int e = pathError(path)) {
    errno = e;
    return -1;
  }
  std::string full;
  if (path.data()[0] != '/') {
    std::vector<char> cwd(4096);
    while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
      if (errno != ERANGE) return -1;
      cwd.resize(cwd.size() * 2);
    }
    full = cwd.data();
    full += '/';
  }
  full += path.str();

  // Fold the segments lexically: "." and empty ones go, ".." drops the one
  // before it (and stays at the root).
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= full.size()) {
    size_t j = full.find('/', i);
    if (j == std::string::npos) j = full.size();
    std::string seg = full.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string result;
  for (const std::string& p : parts) result += "/" + p;
  if (result.empty()) result = "/";
  out = ZEFString(result);
  return 0;
}

int zef_access(const ZEFString& path, int mode) {
  if (const int e = pathError(path)) {
    errno = e;
    return -1;
  }
  return ::access(path.c_str(), mode);
}

int zef_rename(const char* from, const char* to) {
  if (from == nullptr || to == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return ::rename(from, to);
}
