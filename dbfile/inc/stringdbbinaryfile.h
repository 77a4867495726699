// StringDBBinaryFile: a table image held in a string, served through the
// operations of FileDBBinaryFile so that headers, records and storages work
// unchanged in memory.
//
// The string is the caller's (the connection description's image): it is
// read and written in place, never freed or replaced, and keeps the image
// when this object goes. Reads and writes have positions of their own; a
// positioning sets both. The image is always usable: there is no open or
// closed state, no hold, and the access mode is not enforced.
//
// The size is kept in the object (imageSize): a change that the owner makes
// to the string behind the object's back is not seen by getSize or by the
// bounds of read and setPosition, but no operation ever touches memory
// outside the string as it stands.
//
// Failures (ZEFDBException, source path "./dbfile/src/stringdbbinaryfile"):
//   574008 "read:buf:<length>:<readPosition>"  a read past the end
//   574009 "write:buf:<length>:<writePosition>" a write that starts past the
//          end (after setSize shrank the image below the write position)
//   574009 "setSize:buf:<size>"                 the string cannot take the size
//   571002 "args cannot be NULL"                no image string
// openExisting, openTmpFile and close are not supported on an image and
// throw std::logic_error("not implemented"), not a ZEFDBException.
//
// Threads: no lock of its own; the owning storage serialises every use.
#ifndef DBFILE_STRINGDBBINARYFILE_H
#define DBFILE_STRINGDBBINARYFILE_H

#include <cstdint>

#include "filedbbinaryfile.h"
#include "zef/zefstring.h"

class StringDBBinaryFile : public FileDBBinaryFile {
 public:
  // Requires: image is not null (else 571002); it outlives this object.
  StringDBBinaryFile(ZEFString* image, int accessMode);
  ~StringDBBinaryFile() override;

  // Does nothing: a new table over an image is made by writing its header.
  void openNew(const ZEFString& fileName) override;
  void openExisting(const ZEFString& fileName, int accessMode) override;
  void openTmpFile() override;
  void close() override;

  void read(void* buffer, uint64_t& length) override;
  void read(ZEFString& out, uint64_t length) override;
  // The (always empty) name, with no check.
  const ZEFConstString& getFileName() const override;
  uint64_t getSize() const override { return imageSize; }
  void checkOpen() const override {}
  void checkClosed() const override {}

  // Replaces the bytes at the write position; the image grows by the part of
  // the data that lies beyond its end.
  void write(const void* data, const uint64_t& length) override;
  void write(const ZEFString& data) override;

  using FileDBBinaryFile::setPosition;
  // Moves both positions to the target when it lies within [0, imageSize];
  // otherwise changes nothing and raises nothing. Returns the read position.
  uint64_t setPosition(const int64_t& offset, const int& origin) override;
  // Truncates the image or pads it with zero bytes; the positions stay.
  void setSize(uint64_t size) override;
  void lock(uint64_t, uint64_t, int) override {}
  void unlock(uint64_t, uint64_t) override {}
  void sync() override {}

  uint64_t getReadPosition() const { return readPosition; }
  uint64_t getWritePosition() const { return writePosition; }

 private:
  // Throws 574008 unless length bytes can be read at readPosition.
  void checkReadable(uint64_t length) const;
  void writeBytes(const char* data, uint64_t length);

  ZEFString* image;  // not owned
  uint64_t imageSize;
  uint64_t readPosition;
  uint64_t writePosition;
};

#endif  // DBFILE_STRINGDBBINARYFILE_H
