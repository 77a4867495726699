// FileDBHeaderDigest: the digest behind a header version's two password
// hashes, and how the password enters it.
//
//   kSaltedMD5  MD5 over the bytes, then the clear password bytes (version 3)
//   kKeyed20    the factory's 20-byte keyed digest, key = the clear password
//               bytes (version 4)
//   kKeyed48    the factory's 48-byte keyed digest, the same way (version 6)
//
// Shared by the header versions, which hash the file, and FileDBDatabaseHash,
// which hashes the slots held in memory: both must give the same bytes.
// Nothing here throws of its own; a factory that makes no digest of the kind
// yields null, and the caller raises 572006 under its own source path.
#ifndef DBFILE_FILEDBHEADERDIGEST_H
#define DBFILE_FILEDBHEADERDIGEST_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "zef/zefbuffer.h"
#include "zef/zefcrypto.h"
#include "zef/zefpassword.h"

class FileDBHeaderDigest {
 public:
  enum Kind { kSaltedMD5, kKeyed20, kKeyed48 };

  // A new digest of the kind, reset and ready to be fed; null when the
  // factory makes none.
  static std::unique_ptr<ZEFDigest> make(const ZEFAlgorithmFactory& factory, Kind kind,
                                         const ZEFPasswordEncryptor& password);
  // Ends one hash over what d was fed: the salted kind takes the password
  // last. d must be reset before it is fed again. (Inline: it runs once a
  // slot.)
  static ZEFBuffer finish(ZEFDigest& d, Kind kind, const ZEFPasswordEncryptor& password) {
    if (kind == kSaltedMD5) d.update(password);
    return d.finish();
  }
  // XORs n bytes of digest into running, byte by byte (how version 3 combines
  // its slots' digests).
  static void xorInto(uint8_t* running, const uint8_t* digest, size_t n) {
    for (size_t k = 0; k < n; ++k) running[k] = static_cast<uint8_t>(running[k] ^ digest[k]);
  }
};

#endif  // DBFILE_FILEDBHEADERDIGEST_H
