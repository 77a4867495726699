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
// destroys its own keyed-digest object. Its operations trace
// "FileDBHeaderV4::operation". Everything else is FileDBHeaderVersion's
// (source path "./dbfile/src/filedbheaderv4"; 572006 when the factory makes
// no keyed digest).
#ifndef DBFILE_FILEDBHEADERV4_H
#define DBFILE_FILEDBHEADERV4_H

#include <cstdint>

#include "filedbheaderversion.h"

struct FileDBHeaderV4Layout {
  static constexpr const char* kClassName = "FileDBHeaderV4";
  static constexpr const char* kSourcePath = "./dbfile/src/filedbheaderv4";
  static constexpr uint8_t kMajorVersion = 4;
  static constexpr uint32_t kHashSize = 20;
  static constexpr FileDBHeaderDigest::Kind kDigest = FileDBHeaderDigest::kKeyed20;
  static constexpr bool kSlotsXored = false;
  static constexpr bool kGrowableHashes = false;
  static constexpr bool kQualifiedTrace = true;
};

extern template class FileDBHeaderVersion<FileDBHeaderV4Layout>;

class FileDBHeaderV4 : public FileDBHeaderVersion<FileDBHeaderV4Layout> {
 public:
  using FileDBHeaderVersion<FileDBHeaderV4Layout>::FileDBHeaderVersion;
};

#endif  // DBFILE_FILEDBHEADERV4_H
