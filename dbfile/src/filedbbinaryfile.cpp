/*
 * Performs the operations on one disk file, named or temporary, and turns each failed system call
 * into a ZEFDBException that names the call. The descriptor is the central state: -1 means closed,
 * the open methods set it, and close resets it together with the name and the temporary stream.
 * Opening starts with checkClosed, and the operations on an open file start with checkOpen. Reads,
 * writes and most other system calls go through the current FileDBFileSystem. The static helpers
 * work on names alone, and makeBinaryFile chooses between a disk file and an image in a string.
 */
#include "filedbbinaryfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "filedbfilesystem.h"
#include "stringdbbinaryfile.h"
#include "zef/zeffile.h"
#include "zef/zeftrace.h"

namespace {

const char kSourcePath[] = "./dbfile/src/filedbbinaryfile";

[[noreturn]] void fail(int line, long code, const std::string& message) {
  throw ZEFDBException(kSourcePath, line, code, message);
}

// The last value is usually an errno or the result of the failed call, but read passes the number
// of bytes it got when it comes up short.
[[noreturn]] void fail(int line, long code, const std::string& message, long systemError) {
  throw ZEFDBException(kSourcePath, line, code, message, systemError);
}

// A name that the C library would read only up to an embedded zero byte
// must not reach a call that acts on a path.
bool hasZeroByte(const ZEFString& s) { return s.str().find('\0') != std::string::npos; }

FileDBFileSystem& fs() { return FileDBFileSystem::current(); }

}  // namespace

FileDBBinaryFile::FileDBBinaryFile() : fileDescriptor(-1), tmpStream(nullptr), deleteOnClose(false) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBBinaryFile::ctor");
}

// When the open throws, the destructor does not run for this object. Nothing is left open all the
// same, because openExisting closes any descriptor it received before it fails.
FileDBBinaryFile::FileDBBinaryFile(const ZEFString& name, int accessMode)
    : fileDescriptor(-1), tmpStream(nullptr), deleteOnClose(false) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBBinaryFile::ctor");
  // Not virtual: during construction this class's own open is the one meant.
  FileDBBinaryFile::openExisting(name, accessMode);
}

FileDBBinaryFile::~FileDBBinaryFile() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBBinaryFile::dtor");
  // An object that is already closed is skipped, since close begins with checkOpen. No exception
  // may leave a destructor, so a failed close is traced at most.
  if (fileDescriptor != -1) {
    try {
      // Non-virtual on purpose: a derived part is already gone here.
      FileDBBinaryFile::close();
    } catch (const ZEFException& e) {
      e.trace();
    } catch (...) {
    }
  }
}

void FileDBBinaryFile::openNew(const ZEFString& name) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "openNew");
  checkClosed();
  // O_EXCL makes creation fail when the name exists, so an existing table is never overwritten
  // here. Mode 0600 gives access to the owner alone.
  const int result = fs().openExclusive(fileDescriptor, name, O_RDWR | O_CREAT | O_EXCL, 0600, nullptr);
  if (result == 0 && fileDescriptor >= 0) {
    fileName = name;
    return;
  }
  // A descriptor can be set although the call reported a failure; it is closed here so that it
  // does not leak and the object stays closed.
  if (fileDescriptor >= 0) fs().close(fileDescriptor);
  fileDescriptor = -1;
  const std::string message = "zef_openExclusive-" + name.str();
  // An existing file has an error code of its own, so a caller can tell it from a directory that
  // is missing or not writable.
  if (result == EEXIST) fail(__LINE__, zef_err::kFileExists, message, EEXIST);
  fail(__LINE__, zef_err::kFileCreate, message, result);
}

// ReadOnly opens through openSharedRead and ReadWrite through openExclusive. The name is stored
// only after success, so a failed open leaves the object closed and can be tried again.
void FileDBBinaryFile::openExisting(const ZEFString& name, int accessMode) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "openExisting");
  // Virtual so that a derived file's check applies; reached from the
  // constructor, this class's own check is the one meant.
  checkClosed();  // NOLINT(clang-analyzer-optin.cplusplus.VirtualCall)
  int lockError = 0;
  std::string message;
  int result = 0;
  if (accessMode == ZEFDBConnectInfo::ReadOnly) {
    message = "zef_openSharedRead(" + name.str() + ")";
    result = fs().openSharedRead(fileDescriptor, name, O_RDONLY, &lockError);
  } else if (accessMode == ZEFDBConnectInfo::ReadWrite) {
    message = "zef_openExclusive(" + name.str() + ")";
    result = fs().openExclusive(fileDescriptor, name, O_RDWR, 0, &lockError);
  } else {
    // No call is made for an unknown mode, so there is no system error.
    fail(__LINE__, zef_err::kFileOpen, message);
  }
  if (result == 0 && fileDescriptor >= 0) {
    fileName = name;
    return;
  }
  if (fileDescriptor >= 0) fs().close(fileDescriptor);
  fileDescriptor = -1;
  // A result of -1 with a lock error of 11 is reported as kFileLocked carrying 11; a result of 2
  // with no lock error becomes kFileOpen carrying 2.
  if (result == -1 && lockError != 0) fail(__LINE__, zef_err::kFileLocked, message, lockError);
  fail(__LINE__, zef_err::kFileOpen, message, result);
}

void FileDBBinaryFile::openTmpFile() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "openTmpFile");
  checkClosed();
  ZEFString path;
  bool removeAtClose = false;
  std::FILE* stream = zef_tmpfile(path, removeAtClose);
  if (stream == nullptr) fail(__LINE__, zef_err::kFileCreate, "tmpfile");
  tmpStream = stream;
  deleteOnClose = removeAtClose;
  fileName = path;
  // The descriptor belongs to the stream and is borrowed for the shared read and write paths. That
  // is why close must use fclose for a temporary file and not close the descriptor itself.
  fileDescriptor = zef_fileno(stream);
}

void FileDBBinaryFile::close() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "close");
  // Virtual so that a derived file's check applies; reached from the
  // destructor, this class's own check is the one meant.
  checkOpen();  // NOLINT(clang-analyzer-optin.cplusplus.VirtualCall)
  // Whatever happens below, the stream or descriptor counts as released:
  // the object is closed afterwards and nothing is closed a second time.
  std::FILE* stream = tmpStream;
  const int fd = fileDescriptor;
  // A copy is needed: the member is reset below, while the deletion of a temporary file still
  // needs the name.
  const ZEFConstString name = fileName;
  const bool removeFile = deleteOnClose;
  fileDescriptor = -1;
  tmpStream = nullptr;
  fileName = ZEFConstString();
  deleteOnClose = false;

  long closeError = 0;
  const char* closeMessage = nullptr;
  if (stream != nullptr) {
    if (std::fclose(stream) != 0) {
      // Saved at once, because the deletion further down may change errno before the exception is
      // thrown.
      closeError = errno;
      closeMessage = "fclose";
    }
  } else {
    // The unlock must come before the close, while the descriptor is still valid. Its result is
    // ignored, so a failed unlock does not keep the file open.
    zef_unlockfile(fd, 0, 1);
    if (fs().close(fd) != 0) {
      closeError = errno;
      closeMessage = "zef_close";
    }
  }
  // A temporary file is deleted even when its stream failed to close, so
  // that no failure leaves one behind.
  const bool deleted = !removeFile || zef_deletetmpfile(name) == 0;
  // Only one exception can be thrown, so a failed close takes precedence and a failed deletion is
  // then not reported.
  if (closeMessage != nullptr) fail(__LINE__, zef_err::kFileClose, closeMessage, closeError);
  if (!deleted) fail(__LINE__, zef_err::kFileDelete, "tmp file deletion failed");
}

// Delivers exactly length bytes or throws; length itself is not changed. With 40 bytes left and
// 100 asked for, the exception carries 40, and the buffer may already hold those bytes.
void FileDBBinaryFile::read(void* buffer, uint64_t& length) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "read");
  checkOpen();
  const ssize_t n = fs().read(fileDescriptor, buffer, length);
  if (n < 0) fail(__LINE__, zef_err::kFileRead, "zef_read-" + fileName.str(), errno);
  // A short read has no errno: the count read is carried instead, and the
  // message says so.
  if (static_cast<uint64_t>(n) != length) {
    fail(__LINE__, zef_err::kFileRead,
         "zef_read-" + fileName.str() + " (short read: " + std::to_string(n) + " of " + std::to_string(length) +
             " bytes)",
         n);
  }
}

const ZEFConstString& FileDBBinaryFile::getFileName() const {
  checkOpen();
  // This refers to the member itself, so the text a caller sees changes when close resets the
  // name; keep a copy if it is needed longer.
  return fileName;
}

uint64_t FileDBBinaryFile::getSize() const {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "getSize");
  checkOpen();
  const int64_t size = fs().size(fileDescriptor);
  if (size < 0) fail(__LINE__, zef_err::kFileRead, "zef_filesize", errno);
  return static_cast<uint64_t>(size);
}

void FileDBBinaryFile::write(const void* data, const uint64_t& length) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "write");
  checkOpen();
  const ssize_t n = fs().write(fileDescriptor, data, length);
  if (n < 0) fail(__LINE__, zef_err::kFileWrite, "zef_write-" + fileName.str(), errno);
  // A short write: the rest is written again, which either completes the
  // write or fails with the errno that tells why (a full disk, ...).
  uint64_t done = static_cast<uint64_t>(n);
  // Relies on each write advancing the file position. If 60 of 100 bytes went out first, the next
  // call starts at data + 60 and asks for 40. A failure on the way leaves the bytes already
  // written in the file, so callers that need all or nothing must keep the old contents
  // themselves.
  while (done < length) {
    const ssize_t m = fs().write(fileDescriptor, static_cast<const char*>(data) + done, length - done);
    if (m < 0) fail(__LINE__, zef_err::kFileWrite, "zef_write-" + fileName.str(), errno);
    // A write that accepts nothing sets no errno and would repeat this loop forever, so it is
    // reported as a full disk.
    if (m == 0) fail(__LINE__, zef_err::kFileWrite, "zef_write-" + fileName.str(), ENOSPC);
    done += static_cast<uint64_t>(m);
  }
}

// Reads and writes share this one position, whereas StringDBBinaryFile keeps two. An origin other
// than FromCurrent or FromEnd counts from the start of the file. An offset of 0 from the end
// returns the size and prepares an append, as addToMarker does.
uint64_t FileDBBinaryFile::setPosition(const int64_t& offset, const int& origin) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "setPosition");
  checkOpen();
  const int whence = origin == FromCurrent ? SEEK_CUR : origin == FromEnd ? SEEK_END : SEEK_SET;
  const off_t position = fs().seek(fileDescriptor, static_cast<off_t>(offset), whence);
  // A failed seek is reported as kFileWrite even when a read was to follow.
  if (position == static_cast<off_t>(-1)) fail(__LINE__, zef_err::kFileWrite, "zef_seek-" + fileName.str(), errno);
  return static_cast<uint64_t>(position);
}

// No position is set here, so a caller that goes on to write must call setPosition first, as the
// recovery of a before-image does.
void FileDBBinaryFile::setSize(uint64_t size) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "setSize");
  checkOpen();
  if (fs().truncate(fileDescriptor, size) != 0) {
    fail(__LINE__, zef_err::kFileWrite, "zef_chsize-" + fileName.str(), errno);
  }
}

void FileDBBinaryFile::lock(uint64_t offset, uint64_t length, int mode) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "lock");
  checkOpen();
  const int result = zef_lockfile(fileDescriptor, offset, length, mode);
  // The lock functions return the error itself, so the result is passed on in place of errno;
  // unlock does the same.
  if (result != 0) fail(__LINE__, zef_err::kFileLocked, "zef_lockfile-" + fileName.str(), result);
}

void FileDBBinaryFile::unlock(uint64_t offset, uint64_t length) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "unlock");
  checkOpen();
  const int result = zef_unlockfile(fileDescriptor, offset, length);
  if (result != 0) fail(__LINE__, zef_err::kFileUnlock, "zef_unlockfile-" + fileName.str(), result);
}

// Flushes the file but not its directory entry. A newly created file also needs syncDirectory
// before its name can be relied on after a crash.
void FileDBBinaryFile::sync() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "sync");
  checkOpen();
  if (fs().sync(fileDescriptor) != 0) fail(__LINE__, zef_err::kFileWrite, "zef_fsync-" + fileName.str(), errno);
}

// Ownership stays with this object: a caller must not close the descriptor, and it is invalid
// after close.
int FileDBBinaryFile::getFileDescriptor() const {
  checkOpen();
  return fileDescriptor;
}

void FileDBBinaryFile::rename(const ZEFString& from, const ZEFString& to) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "rename");
  const std::string message = "zef_rename-" + from.str() + " to " + to.str();
  if (hasZeroByte(from) || hasZeroByte(to)) fail(__LINE__, zef_err::kFileCreate, message, EINVAL);
  if (fs().rename(from.c_str(), to.c_str()) != 0) fail(__LINE__, zef_err::kFileCreate, message, errno);
}

void FileDBBinaryFile::remove(const ZEFString& name) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "remove");
  const std::string message = "zef_unlink-" + name.str();
  // Without this check, a name made of "a", a zero byte and "b" would delete the file "a".
  if (hasZeroByte(name)) fail(__LINE__, zef_err::kFileDelete, message, EINVAL);
  if (fs().unlink(name.c_str()) != 0) fail(__LINE__, zef_err::kFileDelete, message, errno);
}

// Takes the name of a file, not of the directory: the directory that holds it is flushed, so that
// a creation or removal of that entry lasts.
void FileDBBinaryFile::syncDirectory(const ZEFString& name) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "syncDirectory");
  if (fs().syncDirectory(name) != 0) fail(__LINE__, zef_err::kFileWrite, "zef_fsync-directory of " + name.str(), errno);
}

// Starts from the result of zef_fullpath and replaces it when the directory part can be resolved.
// If "link" points to /data/x, then "link/../t" becomes /data/t, where plain text handling would
// drop "link/..". Only the directory is resolved; a last component that is itself a link keeps its
// name.
ZEFString FileDBBinaryFile::fullPathName(const ZEFString& name) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "fullPathName");
  ZEFString full;
  if (zef_fullpath(full, name) != 0) fail(__LINE__, zef_err::kFileOpen, "zef_fullpath-" + name.str(), errno);
  // ".." after a symbolic link leads where the link points, not back where
  // the text came from: the directory is resolved by the file system. The
  // file itself need not exist yet (a table being created).
  const std::string& given = name.str();
  const size_t slash = given.rfind('/');
  const std::string last = slash == std::string::npos ? given : given.substr(slash + 1);
  // Such a name has no file component that could be appended to a resolved directory, so the first
  // result stands.
  if (last.empty() || last == "." || last == "..") return full;
  // "t" gives ".", "/t" gives "/" and "a/t" gives "a"; without the case for slash 0 the root
  // directory would become an empty path.
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : given.substr(0, slash);
  // With a null buffer realpath allocates the result, which is freed once it has been copied.
  char* real = ::realpath(dir.c_str(), nullptr);
  if (real == nullptr) return full;
  std::string resolved(real);
  std::free(real);
  // The root directory already ends in a slash; adding another would give "//t".
  if (resolved.back() != '/') resolved += '/';
  return ZEFString(resolved + last);
}

// Compares device and inode, so two names that reach one file through links count as the same. A
// name that cannot be examined gives false, even when both names are equal.
bool FileDBBinaryFile::sameFile(const ZEFString& a, const ZEFString& b) {
  struct stat sa, sb;
  if (a.str().find('\0') != std::string::npos || b.str().find('\0') != std::string::npos) return false;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Asks whether the name still leads to the file held open here. It turns false once another file
// has taken the name, and a closed object gives false instead of throwing.
bool FileDBBinaryFile::isFile(const ZEFString& name) const {
  struct stat sn, sf;
  if (fileDescriptor == -1 || name.str().find('\0') != std::string::npos) return false;
  if (::stat(name.c_str(), &sn) != 0 || ::fstat(fileDescriptor, &sf) != 0) return false;
  return sn.st_dev == sf.st_dev && sn.st_ino == sf.st_ino;
}

// Any failure of the call counts as absent, so false does not prove that the name is free.
bool FileDBBinaryFile::exists(const ZEFString& name) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "exists");
  return zef_access(name, 0) == 0;
}

// The caller owns the returned object. For a string image the name is ignored and the image must
// outlive the object; for a disk file the constructor already opens it, so its file errors come
// out of this call.
FileDBBinaryFile* FileDBBinaryFile::makeBinaryFile(const ZEFDBConnectInfo& connectInfo, const ZEFString& name) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "makeBinaryFile");
  if (connectInfo.isKindOf(ZEFDBConnectInfo::STRING::getClassName())) {
    return new StringDBBinaryFile(connectInfo.getImage(), connectInfo.getAccessMode());
  }
  return new FileDBBinaryFile(name, connectInfo.getAccessMode());
}
