// A password held so that it is not kept in the clear in memory.
//
// The bytes are stored masked with a per-object random pad and wiped when the
// object goes. The clear bytes leave the object only through clearBytes(),
// into a buffer that wipes itself; the digests of the toolkit take the
// password object itself. A password is never printed or traced.
#ifndef ZEF_ZEFPASSWORD_H
#define ZEF_ZEFPASSWORD_H
#pragma GCC visibility push(default)  // what this header declares is exported by libzef8cms_64.so

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zef/zefbuffer.h"
#include "zef/zefstring.h"

class ZEFPasswordEncryptor {
 public:
  // Holds no password.
  ZEFPasswordEncryptor();
  // Holds the given bytes (possibly none: then it holds an empty password).
  ZEFPasswordEncryptor(const void* clear, size_t length);
  explicit ZEFPasswordEncryptor(const ZEFString& clear);
  ZEFPasswordEncryptor(const ZEFPasswordEncryptor& other);
  ZEFPasswordEncryptor& operator=(const ZEFPasswordEncryptor& other);
  ~ZEFPasswordEncryptor();

  // The two queries a database applies before it uses a password.
  bool hasPassword() const { return present_; }
  bool isNotEmpty() const { return present_ && !masked_.empty(); }
  size_t getLength() const { return masked_.size(); }

  // The clear bytes, in a buffer that wipes itself when released.
  ZEFBuffer clearBytes() const;

  // Same presence and same bytes; constant time in the bytes.
  bool equals(const ZEFPasswordEncryptor& other) const;
  friend bool operator==(const ZEFPasswordEncryptor& a, const ZEFPasswordEncryptor& b) { return a.equals(b); }
  friend bool operator!=(const ZEFPasswordEncryptor& a, const ZEFPasswordEncryptor& b) { return !a.equals(b); }

 private:
  void wipe();
  bool present_;
  std::vector<uint8_t> masked_;
  std::vector<uint8_t> pad_;
};

#pragma GCC visibility pop
#endif  // ZEF_ZEFPASSWORD_H
