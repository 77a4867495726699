// ZEFPasswordEncryptor: the password is kept XOR-masked with a random pad of
// its own length; pad and masked bytes are wiped when the object lets go.
#include "zef/zefpassword.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "zef/zeferrors.h"
#include "zef/zefexception.h"

namespace {

const char kSource[] = "./toolkit/src/core/zefpassword";

// OPENSSL_cleanse is not optimised away as a plain fill before freeing could be. Swapping with an
// empty vector also releases the memory, which clear() would keep.
void wipeVector(std::vector<uint8_t>& v) {
  if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
  std::vector<uint8_t>().swap(v);
}

// Fills pad with fresh random bytes and masked with clear XOR pad.
void mask(const uint8_t* clear, size_t length, std::vector<uint8_t>& masked, std::vector<uint8_t>& pad) {
  pad.assign(length, 0);
  masked.assign(length, 0);
  if (length == 0) return;
  // RAND_bytes takes an int, hence the limit. On a throw masked still holds only zeros.
  if (length > 0x7fffffff || RAND_bytes(pad.data(), static_cast<int>(length)) != 1) {
    throw ZEFException(kSource, __LINE__, zef_err::kCrypto, "no random bytes for the password pad");
  }
  for (size_t i = 0; i < length; ++i) masked[i] = static_cast<uint8_t>(clear[i] ^ pad[i]);
}

}  // namespace

ZEFPasswordEncryptor::ZEFPasswordEncryptor() : present_(false) {}

// Zero length still counts as present: an empty password is not the same as none, and equals()
// tells them apart.
ZEFPasswordEncryptor::ZEFPasswordEncryptor(const void* clear, size_t length) : present_(true) {
  if (length != 0 && clear == nullptr) {
    throw ZEFException(kSource, __LINE__, zef_err::kToolkitArgument, "null password bytes");
  }
  mask(static_cast<const uint8_t*>(clear), length, masked_, pad_);
}

ZEFPasswordEncryptor::ZEFPasswordEncryptor(const ZEFString& clear) : ZEFPasswordEncryptor(clear.data(), clear.size()) {}

ZEFPasswordEncryptor::ZEFPasswordEncryptor(const ZEFPasswordEncryptor& other) : present_(other.present_) {
  // A copy gets a pad of its own.
  ZEFBuffer clear = other.clearBytes();
  mask(clear.getData(), clear.getLength(), masked_, pad_);
}

ZEFPasswordEncryptor& ZEFPasswordEncryptor::operator=(const ZEFPasswordEncryptor& other) {
  if (this == &other) return *this;
  // Everything that can throw runs before wipe(), so a failed assignment keeps the old password.
  ZEFBuffer clear = other.clearBytes();
  std::vector<uint8_t> masked;
  std::vector<uint8_t> pad;
  mask(clear.getData(), clear.getLength(), masked, pad);
  wipe();
  // Must follow wipe(), which resets present_ to false.
  present_ = other.present_;
  masked_.swap(masked);
  pad_.swap(pad);
  return *this;
}

ZEFPasswordEncryptor::~ZEFPasswordEncryptor() { wipe(); }

void ZEFPasswordEncryptor::wipe() {
  wipeVector(masked_);
  wipeVector(pad_);
  present_ = false;
}

// A second XOR with the pad restores the byte: 0x41 with pad 0x5a is kept as 0x1b, and 0x1b ^ 0x5a
// is 0x41 again.
ZEFBuffer ZEFPasswordEncryptor::clearBytes() const {
  ZEFBuffer clear(masked_.size());
  uint8_t* p = clear.getData();
  for (size_t i = 0; i < masked_.size(); ++i) p[i] = static_cast<uint8_t>(masked_[i] ^ pad_[i]);
  return clear;
}

bool ZEFPasswordEncryptor::equals(const ZEFPasswordEncryptor& other) const {
  if (present_ != other.present_) return false;
  if (masked_.size() != other.masked_.size()) return false;
  if (masked_.empty()) return true;
  // Each object has its own pad, so equal passwords have different masked bytes and must be
  // unmasked to be compared.
  ZEFBuffer a = clearBytes();
  ZEFBuffer b = other.clearBytes();
  // The time taken by CRYPTO_memcmp does not depend on where the bytes differ. The lengths were
  // found equal above.
  return CRYPTO_memcmp(a.getData(), b.getData(), a.getLength()) == 0;
}
