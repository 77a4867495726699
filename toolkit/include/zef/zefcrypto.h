// Digests, keyed digests and random bytes (OpenSSL 3 EVP underneath).
//
// The algorithm factory makes the digest objects that the database headers
// use: MD5 (version 3), the 20-byte keyed digest HMAC-SHA1 (version 4) and
// the 48-byte keyed digest HMAC-SHA384 (version 6), keyed by the clear
// password bytes, and SHA-1 for record index digests. A factory can be set up
// to make no object of some algorithms, so that callers' failure paths can be
// exercised; a factory is copyable.
#ifndef ZEF_ZEFCRYPTO_H
#define ZEF_ZEFCRYPTO_H
#pragma GCC visibility push(default)  // what this header declares is exported by libzef8cms_64.so

#include <cstddef>
#include <cstdint>
#include <memory>

#include "zef/zefbuffer.h"

class ZEFPasswordEncryptor;

// One running digest computation. reset() starts it again with the same
// algorithm and key.
class ZEFDigest {
 public:
  virtual ~ZEFDigest();
  virtual void reset() = 0;
  virtual void update(const void* data, size_t length) = 0;
  // Feeds the clear password bytes without handing them to the caller.
  virtual void update(const ZEFPasswordEncryptor& password) = 0;
  void update(const ZEFBuffer& b) { update(b.getData(), b.getLength()); }
  // The result; the object must be reset before it is fed again.
  virtual ZEFBuffer finish() = 0;
  virtual size_t getSize() const = 0;
  // A new digest object in the same state: fed the same bytes so far (and,
  // for a keyed digest, with the same key). Feeding or finishing either one
  // leaves the other as it was, so a running computation can be resumed from
  // a saved point any number of times.
  virtual std::unique_ptr<ZEFDigest> clone() const = 0;
};

class ZEFAlgorithmFactory {
 public:
  enum Algorithm : unsigned {
    MD5 = 1u << 0,
    SHA1 = 1u << 1,
    HMAC_SHA1 = 1u << 2,
    HMAC_SHA384 = 1u << 3,
    SHA256 = 1u << 4,
    AllAlgorithms = 0xFFu,
  };

  // A factory that makes the algorithms whose bits are set.
  explicit ZEFAlgorithmFactory(unsigned available = AllAlgorithms) : available_(available) {}

  // The factory used where a connection gives none.
  static const ZEFAlgorithmFactory& getDefault();

  unsigned getAvailable() const { return available_; }
  bool makes(Algorithm a) const { return (available_ & a) != 0; }

  // Each returns null when the factory is set up not to make that algorithm.
  std::unique_ptr<ZEFDigest> makeMD5() const;
  std::unique_ptr<ZEFDigest> makeSHA1() const;
  std::unique_ptr<ZEFDigest> makeSHA256() const;
  // Keyed digests of 20 and 48 bytes, key = the clear password bytes.
  std::unique_ptr<ZEFDigest> makeKeyedDigest20(const ZEFPasswordEncryptor& key) const;
  std::unique_ptr<ZEFDigest> makeKeyedDigest48(const ZEFPasswordEncryptor& key) const;

 private:
  unsigned available_;
};

class ZEFKRYUtility {
 public:
  // length bytes from OpenSSL's CSPRNG. The seed, when given, is added to the
  // generator's input; the factory is accepted for interface reasons.
  // Throws ZEFException 579020 when the generator fails.
  static ZEFBuffer generateRandomData(size_t length, const ZEFBuffer* seed = nullptr,
                                      const ZEFAlgorithmFactory* factory = nullptr);
};

#pragma GCC visibility pop
#endif  // ZEF_ZEFCRYPTO_H
