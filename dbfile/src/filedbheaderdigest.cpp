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

ZEFBuffer FileDBHeaderDigest::finish(ZEFDigest& d, Kind kind, const ZEFPasswordEncryptor& password) {
  if (kind == kSaltedMD5) d.update(password);
  return d.finish();
}

void FileDBHeaderDigest::xorInto(uint8_t* running, const uint8_t* digest, size_t n) {
  for (size_t k = 0; k < n; ++k) running[k] = static_cast<uint8_t>(running[k] ^ digest[k]);
}
