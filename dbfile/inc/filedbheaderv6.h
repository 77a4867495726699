// FileDBHeaderV6: the header of format version 6 (144 bytes).
//
//   offset size field
//   0      48   common part (FileDBHeader)
//   48     48   password header hash    K(common part)
//   96     48   password database hash  K(common part || header hash || slot 0 || ... || slot N-1)
// Record slot 0 starts at 144. K is the factory's 48-byte keyed digest
// (HMAC-SHA384) keyed by the clear password bytes; otherwise as version 4.
//
// The two hashes are growable buffers, empty in a new header, so getSize()
// follows their lengths: 48 for a new header, 96 once the header hash is set,
// 144 once both are (and for every header read from a file). A new file's
// creator sets the header hash, then the database hash while the file has no
// slots, then persists.
//
// Owns a copy of the algorithm factory; each hash operation makes, uses and
// destroys its own keyed-digest object. The storage serialises all use of a
// header and of its file.
//
// Failures (ZEFDBException, source path "./dbfile/src/filedbheaderv6"):
// 574018 major version not 6, 574016 header hash differs, 574019 database
// hash differs (or the file lacks slots the header counts), 572006 the
// factory made no keyed digest. File and record buffer failures pass through.
#ifndef DBFILE_FILEDBHEADERV6_H
#define DBFILE_FILEDBHEADERV6_H

#include <cstdint>

#include "filedbheader.h"
#include "zef/zefcrypto.h"

class FileDBHeaderV6 : public FileDBHeader {
 public:
  static constexpr uint32_t kHashSize = 48;
  static constexpr uint32_t kHeaderSize = kCommonSize + 2 * kHashSize;  // 144
  static constexpr uint8_t kMajorVersion = 6;

  static ZEFString getClassName() { return "FileDBHeaderV6"; }

  // A new header: major version 6, both hashes empty.
  explicit FileDBHeaderV6(const ZEFAlgorithmFactory& factory);
  // Reads 144 bytes from offset 0 of file; validates nothing. Throws 574008
  // for a shorter file.
  FileDBHeaderV6(const ZEFAlgorithmFactory& factory, FileDBBinaryFile& file);
  FileDBHeaderV6(const FileDBHeaderV6& other, const ZEFAlgorithmFactory& factory);
  ~FileDBHeaderV6() override;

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

  virtual FileDBHeaderV6& operator=(const FileDBHeaderV6& other);

 private:
  ZEFAlgorithmFactory factory;
  ZEFFastBuffer passwordHeaderHash;
  ZEFFastBuffer passwordDatabaseHash;
};

#endif  // DBFILE_FILEDBHEADERV6_H
