// FileDBHeaderV3: the header of format version 3 (80 bytes).
//
//   offset size field
//   0      48   common part (FileDBHeader)
//   48     16   password header hash    MD5(common part || password)
//   64     16   password database hash
// Record slot 0 starts at 80.
//
// The password database hash starts from MD5(common part || password header
// hash || password) and XORs into it MD5(slot || password) of every slot,
// used or free, each over its full fixed record length: the result does not
// depend on the order of the slots.
//
// Owns its MD5 digest object, made once by the algorithm factory and reset
// before every use; so two hash operations on one header must not overlap.
// The storage serialises all use of a header and of its file.
//
// Failures (ZEFDBException, source path "./dbfile/src/filedbheaderv3"):
// 574018 major version not 3, 574016 header hash differs, 574019 database
// hash differs (or the file lacks slots the header counts), 572006 the
// factory made no MD5 object. File and record buffer failures pass through.
#ifndef DBFILE_FILEDBHEADERV3_H
#define DBFILE_FILEDBHEADERV3_H

#include <cstdint>
#include <memory>

#include "filedbheader.h"
#include "zef/zefcrypto.h"

class FileDBHeaderV3 : public FileDBHeader {
 public:
  static constexpr uint32_t kHashSize = 16;
  static constexpr uint32_t kHeaderSize = kCommonSize + 2 * kHashSize;  // 80
  static constexpr uint8_t kMajorVersion = 3;

  static ZEFString getClassName() { return "FileDBHeaderV3"; }

  // A new header: common part zero but for the magic, major version 3, both
  // hashes zero.
  explicit FileDBHeaderV3(const ZEFAlgorithmFactory& factory);
  // Reads 80 bytes from offset 0 of file; validates nothing. Throws 574008
  // for a shorter file.
  FileDBHeaderV3(const ZEFAlgorithmFactory& factory, FileDBBinaryFile& file);
  // A copy of other's bytes with a digest object of its own.
  FileDBHeaderV3(const FileDBHeaderV3& other, const ZEFAlgorithmFactory& factory);
  ~FileDBHeaderV3() override;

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

  // Copies other's common part and both hashes unless it is this header.
  virtual FileDBHeaderV3& operator=(const FileDBHeaderV3& other);

  // XORs the 16 bytes of slotDigest into running.
  static void xorMD5Hashes(uint8_t* running, const uint8_t* slotDigest);

 private:
  std::unique_ptr<ZEFDigest> digest;  // null when the factory makes no MD5
  uint8_t passwordHeaderHash[kHashSize];
  uint8_t passwordDatabaseHash[kHashSize];
};

#endif  // DBFILE_FILEDBHEADERV3_H
