/*
 * Makes the digest object for a given kind through the factory and resets it, so that the caller
 * gets one ready for input, or null when the factory gives none or the kind matches no case.
 */
#include "filedbheaderdigest.h"

std::unique_ptr<ZEFDigest> FileDBHeaderDigest::make(const ZEFAlgorithmFactory& factory, Kind kind,
                                                    const ZEFPasswordEncryptor& password) {
  std::unique_ptr<ZEFDigest> d;
  switch (kind) {
    case kSaltedMD5:
      d = factory.makeMD5();
      break;
    case kKeyed20:
      d = factory.makeKeyedDigest20(password);
      break;
    case kKeyed48:
      d = factory.makeKeyedDigest48(password);
      break;
  }
  if (d) d->reset();
  return d;
}
