// FileDBHeaderV6: the header of format version 6 (144 bytes).
//
//   offset size field
//   0      48   common part (FileDBHeader)
//   48     48   password header hash    K(common part)
//   96     48   password database hash  K(common part || header hash || slot 0 || ... || slot N-1)
// Record slot 0 starts at 144. K is the factory's 48-byte keyed digest
// (HMAC-SHA384) keyed by the clear password bytes; otherwise as version 4.
//
// The two hashes are empty in a new header and take their length when set,
// so getSize() follows them: 48 for a new header, 96 once the header hash is
// set, 144 once both are (and for every header read from a file). A new
// file's creator sets the header hash, then the database hash while the file
// has no slots, then persists.
//
// Owns a copy of the algorithm factory; each hash operation makes, uses and
// destroys its own keyed-digest object. Its operations trace
// "FileDBHeaderV6::operation". Everything else is FileDBHeaderVersion's
// (source path "./dbfile/src/filedbheaderv6"; 572006 when the factory makes
// no keyed digest).
#ifndef DBFILE_FILEDBHEADERV6_H
#define DBFILE_FILEDBHEADERV6_H

#include <cstdint>

#include "filedbheaderversion.h"

struct FileDBHeaderV6Layout {
  static constexpr const char* kClassName = "FileDBHeaderV6";
  static constexpr const char* kSourcePath = "./dbfile/src/filedbheaderv6";
  static constexpr uint8_t kMajorVersion = 6;
  static constexpr uint32_t kHashSize = 48;
  static constexpr FileDBHeaderDigest::Kind kDigest = FileDBHeaderDigest::kKeyed48;
  static constexpr bool kSlotsXored = false;
  static constexpr bool kGrowableHashes = true;
  static constexpr bool kQualifiedTrace = true;
};

extern template class FileDBHeaderVersion<FileDBHeaderV6Layout>;

class FileDBHeaderV6 : public FileDBHeaderVersion<FileDBHeaderV6Layout> {
 public:
  using FileDBHeaderVersion<FileDBHeaderV6Layout>::FileDBHeaderVersion;
};

#endif  // DBFILE_FILEDBHEADERV6_H
