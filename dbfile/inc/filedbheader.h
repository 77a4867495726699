// FileDBHeader: the common part of every table file header, and the
// interface of the three header versions.
//
// On disk (all integers unsigned big-endian, on every host):
//   offset size field
//   0      2    magic number "7H" (0x37 0x48)
//   2      1    major version number (3, 4 or 6)
//   3      1    minor version number
//   4      4    password expiration time (seconds since 1970, 0 = never)
//   8      8    file type ("X509KEY", "X509KYP" or "X509CRL" and a zero byte)
//   16     4    fixed record length
//   20     4    records allocated
//   24     24   file label: at most 23 bytes, zero-filled; byte 47 is zero
// The version part (the two password hashes) follows at offset 48; record
// slot 0 starts at getSize(). The versions are FileDBHeaderVersion<Layout>
// (filedbheaderversion.h), one Layout each.
//
// The object holds exactly these 48 bytes in their on-disk form; accessors
// convert on access. The version classes add the hashes and know how to
// read, write and verify a whole header. A header is used by one storage at
// a time and has no lock of its own.
//
// The base's own hash operations define no hash: validateMajorVersion throws
// 574018, validatePasswordHeaderHash 574016, validatePasswordDatabaseHash
// 574019, the compute operations 572006; validateConstants throws 574017 for a
// wrong magic number (source path "./dbfile/src/filedbheader"). Accessors
// never fail.
#ifndef DBFILE_FILEDBHEADER_H
#define DBFILE_FILEDBHEADER_H

#include <cstddef>
#include <cstdint>

#include "zef/zefbuffer.h"
#include "zef/zefpassword.h"
#include "zef/zefstring.h"

class FileDBBinaryFile;
class ZEFAlgorithmFactory;

class FileDBHeader {
 public:
  // Layout of the common part.
  static constexpr size_t kCommonSize = 48;
  static constexpr size_t kMagicOffset = 0;
  static constexpr size_t kMajorVersionOffset = 2;
  static constexpr size_t kMinorVersionOffset = 3;
  static constexpr size_t kExpirationOffset = 4;
  static constexpr size_t kFileTypeOffset = 8;
  static constexpr size_t kFileTypeSize = 8;
  static constexpr size_t kRecordLengthOffset = 16;
  static constexpr size_t kRecordsAllocatedOffset = 20;
  static constexpr size_t kLabelOffset = 24;
  static constexpr size_t kLabelSize = 24;       // the field
  static constexpr size_t kLabelMaxLength = 23;  // the text; byte 47 stays zero
  static constexpr uint8_t kMagic0 = 0x37;       // '7'
  static constexpr uint8_t kMagic1 = 0x48;       // 'H'

  static ZEFString getClassName() { return "FileDBHeader"; }

  virtual ~FileDBHeader();

  // Copies the other's 48 bytes unless it is this header.
  FileDBHeader& operator=(const FileDBHeader& other);

  virtual void setMinorVersionNumber(uint8_t minor);
  virtual void setPasswordExpirationTime(uint32_t seconds);
  // Copies exactly 8 bytes (a 7-character type and its zero byte).
  virtual void setFileType(const char* type);
  virtual void setFixedRecordLength(uint32_t length);
  virtual void setRecordsAllocated(uint32_t count);
  // At most 23 bytes of the text in network form, up to its first zero byte;
  // the rest of the field is zero.
  virtual void setFileLabel(const ZEFString& label);
  // Version classes: a new random salt in the label, then the hash over the
  // common part. The base does nothing.
  virtual void setPasswordHeaderHash(const ZEFPasswordEncryptor& password);
  // Version classes: the hash over the header and every slot of file.
  virtual void setPasswordDatabaseHash(FileDBBinaryFile& file, const ZEFPasswordEncryptor& password);

  // The 48-byte image.
  virtual const uint8_t* getBuffer() const;
  virtual ZEFBuffer getMagicNumber() const;
  virtual uint8_t getMajorVersionNumber() const;
  virtual uint8_t getMinorVersionNumber() const;
  virtual uint32_t getPasswordExpirationTime() const;
  // The 8 bytes, terminating zero included.
  virtual ZEFBuffer getFileType() const;
  virtual uint32_t getFixedRecordLength() const;
  virtual uint32_t getRecordsAllocated() const;
  virtual ZEFString getFileLabel() const;
  virtual ZEFBuffer getPasswordHeaderHash() const;
  virtual ZEFBuffer getPasswordDatabaseHash() const;
  // Size of the whole header on disk: the offset of record slot 0.
  virtual uint32_t getSize() const;
  // Writes the whole header at offset 0 (version classes).
  virtual void persist(FileDBBinaryFile& file);

  // Throws 574017 unless bytes 0 and 1 are the magic number.
  virtual void validateConstants() const;
  // Throws 574018 unless the major version is the class's own.
  virtual void validateMajorVersion() const;
  // Throws 574016 unless the stored password header hash is that of password.
  virtual void validatePasswordHeaderHash(const ZEFPasswordEncryptor& password);
  // Throws 574019 unless the stored password database hash is that of file.
  virtual void validatePasswordDatabaseHash(FileDBBinaryFile& file, const ZEFPasswordEncryptor& password);
  virtual ZEFBuffer computePasswordHeaderHash(const ZEFPasswordEncryptor& password);
  virtual ZEFBuffer computePasswordDatabaseHash(FileDBBinaryFile& file, const ZEFPasswordEncryptor& password);

  virtual bool isKindOf(const ZEFString& name) const;
  virtual ZEFString getTypeName() const;
  virtual void setMajorVersionNumber(uint8_t major);
  // Copies 48 bytes from bytes over the image.
  virtual void setBuffer(const uint8_t* bytes);
  // The password database hash computed elsewhere from the slots as they
  // stand (FileDBDatabaseHash): stored as setPasswordDatabaseHash would
  // store it, or compared as validatePasswordDatabaseHash compares it (574019
  // when it differs). The base stores nothing and refuses every value.
  virtual void storePasswordDatabaseHash(const ZEFBuffer& hash);
  virtual void checkPasswordDatabaseHash(const ZEFBuffer& hash) const;

 protected:
  // All zero bytes except the magic number.
  FileDBHeader();
  FileDBHeader(const FileDBHeader& other);

  // Fills the label with 23 random non-zero bytes (the salt of the password
  // header hash); factory may be null.
  void setRandomLabel(const ZEFAlgorithmFactory* factory);
  // Reads the 48 bytes of the common part at the file's position.
  void readCommonPart(FileDBBinaryFile& file);

 public:
  // Refuses, before any slot is read or a buffer of L bytes is made, a
  // header that counts slots the file does not hold, with the code that
  // reading them in order would end with: 574008 (a short read) when the
  // slots lie below 4 GiB or the first one already passes the end, else
  // 574019 (the slots' positions wrap around modulo 2^32 and the hash can
  // never match).
  static void checkSlotsHeld(uint64_t headerSize, uint32_t N, uint32_t L, FileDBBinaryFile& file,
                             const char* sourcePath, int line);

 protected:
  // Same length and same bytes, in time independent of the bytes.
  static bool sameBytes(const uint8_t* a, size_t aLength, const uint8_t* b, size_t bLength);

  uint8_t header[kCommonSize];
};

#endif  // DBFILE_FILEDBHEADER_H
