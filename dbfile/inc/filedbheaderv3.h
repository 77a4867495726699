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
// Its operations trace their bare names. Everything else is
// FileDBHeaderVersion's (source path "./dbfile/src/filedbheaderv3"; 572006
// when the factory makes no MD5).
#ifndef DBFILE_FILEDBHEADERV3_H
#define DBFILE_FILEDBHEADERV3_H

#include <cstdint>

#include "filedbheaderversion.h"

struct FileDBHeaderV3Layout {
  static constexpr const char* kClassName = "FileDBHeaderV3";
  static constexpr const char* kSourcePath = "./dbfile/src/filedbheaderv3";
  static constexpr uint8_t kMajorVersion = 3;
  static constexpr uint32_t kHashSize = 16;
  static constexpr FileDBHeaderDigest::Kind kDigest = FileDBHeaderDigest::kSaltedMD5;
  static constexpr bool kSlotsXored = true;
  static constexpr bool kGrowableHashes = false;
  static constexpr bool kQualifiedTrace = false;
};

extern template class FileDBHeaderVersion<FileDBHeaderV3Layout>;

class FileDBHeaderV3 : public FileDBHeaderVersion<FileDBHeaderV3Layout> {
 public:
  using FileDBHeaderVersion<FileDBHeaderV3Layout>::FileDBHeaderVersion;

  // XORs the 16 bytes of slotDigest into running.
  static void xorMD5Hashes(uint8_t* running, const uint8_t* slotDigest) {
    FileDBHeaderDigest::xorInto(running, slotDigest, kHashSize);
  }
};

#endif  // DBFILE_FILEDBHEADERV3_H
