// FileDBHeaderV4: the header of format version 4 (88 bytes).
//
//   offset size field
//   0      48   common part (FileDBHeader)
//   48     20   password header hash    K(common part)
//   68     20   password database hash  K(common part || header hash || slot 0 || ... || slot N-1)
// Record slot 0 starts at 88. K is the factory's 20-byte keyed digest
// (HMAC-SHA1) keyed by the clear password bytes; every slot counts, used or
// free, over its full fixed record length, in file order.
//
// Owns a copy of the algorithm factory; each hash operation makes, uses and
// destroys its own keyed-digest object. The storage serialises all use of a
// header and of its file.
//
// Failures (ZEFDBException, source path "./dbfile/src/filedbheaderv4"):
// 574018 major version not 4, 574016 header hash differs, 574019 database
// hash differs (or the file lacks slots the header counts), 572006 the
// factory made no keyed digest. File and record buffer failures pass through.
#ifndef DBFILE_FILEDBHEADERV4_H
#define DBFILE_FILEDBHEADERV4_H

#include <cstdint>

#include "filedbheader.h"
#include "zef/zefcrypto.h"

class FileDBHeaderV4 : public FileDBHeader {
 public:
  static constexpr uint32_t kHashSize = 20;
  static constexpr uint32_t kHeaderSize = kCommonSize + 2 * kHashSize;  // 88
  static constexpr uint8_t kMajorVersion = 4;

  static ZEFString getClassName() { return "FileDBHeaderV4"; }

  // A new header: major version 4, both hashes zero.
  explicit FileDBHeaderV4(const ZEFAlgorithmFactory& factory);
  // Reads 88 bytes from offset 0 of file; validates nothing. Throws 574008
  // for a shorter file.
  FileDBHeaderV4(const ZEFAlgorithmFactory& factory, FileDBBinaryFile& file);
  FileDBHeaderV4(const FileDBHeaderV4& other, const ZEFAlgorithmFactory& factory);
  ~FileDBHeaderV4() override;

  void setPasswordHeaderHash(const ZEFPasswordEncryptor& password) override;
  void setPasswordDatabaseHash(FileDBBinaryFile& file, const ZEFPasswordEncryptor& password) override;
  ZEFBuffer getPasswordHeaderHash() const override;
  ZEFBuffer getPasswordDatabaseHash() const override;
  uint32_t getSize() const override;
  void persist(FileDBBinaryFile& file) override;
  void validateMajorVersion() const override;
  void validatePasswordHeaderHash(const ZEFPasswordEncryptor& password) override;
  void validatePasswordDatabaseHash(FileDBBinaryFile& file, const ZEFPasswordEncryptor& password) override;
  ZEFBuffer computePasswordHeaderHash(const ZEFPasswordEncryptor& password) override;
  ZEFBuffer computePasswordDatabaseHash(FileDBBinaryFile& file, const ZEFPasswordEncryptor& password) override;
  void storePasswordDatabaseHash(const ZEFBuffer& hash) override;
  void checkPasswordDatabaseHash(const ZEFBuffer& hash) const override;
  bool isKindOf(const ZEFString& name) const override;
  ZEFString getTypeName() const override;

  virtual FileDBHeaderV4& operator=(const FileDBHeaderV4& other);

 private:
  ZEFAlgorithmFactory factory;
  uint8_t passwordHeaderHash[kHashSize];
  uint8_t passwordDatabaseHash[kHashSize];
};

#endif  // DBFILE_FILEDBHEADERV4_H
