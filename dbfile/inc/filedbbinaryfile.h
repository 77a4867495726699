// FileDBBinaryFile: the byte-addressed table file, and the interface that
// every table image is read and written through.
//
// The class is both the interface (its virtual operations, some with default
// bodies here) and the implementation for a file on disk; StringDBBinaryFile
// serves the same operations from a string. A read or write transfers exactly
// the requested length or throws; each read, write, positioning or resizing
// is exactly one system or toolkit call, with no buffering.
//
// Ownership: the object owns its descriptor (and, for a temporary file, its
// stdio stream) and releases them in close() and in the destructor; closing
// releases the hold. It is never copied.
//
// Holds: openExisting with access mode 1 (read-write) holds the file
// exclusively, mode 0 (read-only) for shared reading; a conflicting hold of
// another descriptor, in this process or another, refuses the open at once
// with 574010.
//
// Threads: no lock of its own; the storage that owns the object serialises
// every use of it.
//
// Every failure is a ZEFDBException with the source path
// "./dbfile/src/filedbbinaryfile":
//   574002 operation on a closed object      574003 open of an open object
//   574004 new or temporary file not made    574005 delete failed
//   574006 existing file not opened          574007 close failed
//   574008 read failed or short, size        574009 write, seek, resize, sync
//   574010 held by another, lock failed      574011 unlock failed
//   574030 the new file already exists
// Messages are the failing operation and the name run together
// ("zef_read-/data/db.keydb"). A short read carries the count that was read
// in the system-error field and says "(short read: n of m bytes)" after the
// name; after a short write the rest is written again until it is done or
// a write fails, whose errno the failure carries. Every system call goes through
// FileDBFileSystem::current().
#ifndef DBFILE_FILEDBBINARYFILE_H
#define DBFILE_FILEDBBINARYFILE_H

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "zef/zefconnectinfo.h"
#include "zef/zeferrors.h"
#include "zef/zefexception.h"
#include "zef/zefstring.h"

class FileDBBinaryFile {
 public:
  // Origins of setPosition(offset, origin); any other value counts as FromStart.
  enum Origin { FromStart = 1, FromCurrent = 2, FromEnd = 3 };

  // A closed object.
  FileDBBinaryFile();
  // A closed object that then opens the existing file (openExisting); its
  // failure leaves the constructor.
  FileDBBinaryFile(const ZEFString& fileName, int accessMode);
  FileDBBinaryFile(const FileDBBinaryFile&) = delete;
  FileDBBinaryFile& operator=(const FileDBBinaryFile&) = delete;

  // Closes the file when it is open; a failure there is traced, not thrown.
  virtual ~FileDBBinaryFile();

  // Creates fileName, which must not exist, read-write with permission 0600
  // and held exclusively. Throws 574003, 574030 (exists), 574004.
  virtual void openNew(const ZEFString& fileName);
  // Opens an existing file: accessMode 0 for shared reading, 1 for exclusive
  // reading and writing; any other value opens nothing. Throws 574003, 574010
  // (held by another), 574006.
  virtual void openExisting(const ZEFString& fileName, int accessMode);
  // Opens a new temporary file, deleted again by close(). Throws 574003, 574004.
  virtual void openTmpFile();
  // Releases the hold and the descriptor (or the temporary stream, deleting
  // the temporary file). The object is closed afterwards even when this
  // throws 574007 or 574005; nothing is closed twice. Throws 574002.
  virtual void close();

  // Reads exactly length bytes at the current position into buffer; length
  // is left as it is. Throws 574002, 574008 (short: bytes read as system error).
  virtual void read(void* buffer, uint64_t& length);
  // Reads length bytes into out.
  virtual void read(ZEFString& out, uint64_t length) {
    char* buffer = static_cast<char*>(std::malloc(length == 0 ? 1 : length));
    if (buffer == nullptr) {
      throw ZEFDBException("./dbfile/src/filedbbinaryfile", __LINE__, zef_err::kFileRead, "zef_read-" + fileName.str(),
                           ENOMEM);
    }
    try {
      read(buffer, length);
      out.assign(buffer, length);
    } catch (...) {
      std::free(buffer);
      throw;
    }
    std::free(buffer);
  }

  // The name the file was opened under. Throws 574002.
  virtual const ZEFConstString& getFileName() const;
  // Size in bytes. Throws 574002, 574008.
  virtual uint64_t getSize() const;

  // Throws 574002 unless the file is open.
  virtual void checkOpen() const {
    if (fileDescriptor == -1) throw ZEFDBException("./dbfile/src/filedbbinaryfile", __LINE__, zef_err::kFileNotOpen);
  }
  // Throws 574003 if the file is open.
  virtual void checkClosed() const {
    if (fileDescriptor != -1) {
      throw ZEFDBException("./dbfile/src/filedbbinaryfile", __LINE__, zef_err::kFileAlreadyOpen);
    }
  }

  // Writes exactly length bytes at the current position. Throws 574002,
  // 574009 (short: bytes written as system error).
  virtual void write(const void* data, const uint64_t& length);
  virtual void write(const ZEFString& data) {
    const uint64_t length = data.size();
    write(data.data(), length);
  }

  // Moves to position from the start; returns the new position.
  virtual uint64_t setPosition(uint64_t position) {
    const int64_t offset = static_cast<int64_t>(position);
    const int origin = FromStart;
    return setPosition(offset, origin);
  }
  // Moves by offset from the origin; returns the new position from the start.
  // Throws 574002, 574009.
  virtual uint64_t setPosition(const int64_t& offset, const int& origin);
  // Truncates or extends the file (new bytes zero); the position stays.
  // Throws 574002, 574009.
  virtual void setSize(uint64_t size);
  // Byte-range lock (mode 0 shared, else exclusive). Throws 574002, 574010.
  virtual void lock(uint64_t offset, uint64_t length, int mode);
  // Throws 574002, 574011.
  virtual void unlock(uint64_t offset, uint64_t length);
  // Flushes the file's data to the device (fsync). Throws 574002, 574009.
  virtual void sync();

  // The descriptor. Throws 574002.
  int getFileDescriptor() const;

  // Operations on path names; no open object needed.
  // Throws 574004 ("zef_rename-" + from + " to " + to).
  static void rename(const ZEFString& from, const ZEFString& to);
  // Deletes the file. Throws 574005 ("zef_unlink-" + name).
  static void remove(const ZEFString& name);
  // The absolute path of name, its directory resolved as the file system
  // resolves it (symbolic links and ".." after them), the last component
  // kept as given; lexically folded when the directory cannot be resolved.
  // Throws 574006 ("zef_fullpath-" + name).
  static ZEFString fullPathName(const ZEFString& name);
  // Flushes the directory that holds name, so that a create, rename or
  // unlink of name is durable. Throws 574009 ("zef_fsync-directory of " + name).
  static void syncDirectory(const ZEFString& name);
  static bool exists(const ZEFString& name);
  // Whether both names exist and are one file (device and inode), under
  // whatever links they are reached by.
  static bool sameFile(const ZEFString& a, const ZEFString& b);
  // Whether name exists and is the file that this open object has open.
  bool isFile(const ZEFString& name) const;

  // The file object of a table: a StringDBBinaryFile over the description's
  // image for a STRING description, otherwise this class opening the existing
  // fileName with the description's access mode. The caller owns the result.
  static FileDBBinaryFile* makeBinaryFile(const ZEFDBConnectInfo& connectInfo, const ZEFString& fileName);

 protected:
  ZEFConstString fileName;  // empty while closed
  int fileDescriptor;       // -1 while closed
  std::FILE* tmpStream;     // stream of a temporary file, else null
  bool deleteOnClose;       // the temporary file is deleted by name at close
};

#endif  // DBFILE_FILEDBBINARYFILE_H
