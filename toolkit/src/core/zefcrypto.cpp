// Digests, keyed digests and random bytes over OpenSSL 3 EVP.
//
// The EVP_MD and EVP_MAC implementations are fetched once per process and
// shared by every digest object; a digest object keeps one context, so
// reset() re-initialises it without another fetch.
#include "zef/zefcrypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <string>

#include "zef/zeferrors.h"
#include "zef/zefexception.h"
#include "zef/zefpassword.h"

namespace {

// Wraps OpenSSL digests and HMACs behind the ZEFDigest interface and fills buffers with random
// bytes. A ZEFAlgorithmFactory hands out a digest only for algorithms it is set to make, and null
// otherwise. A new digest is ready for update(); finish() closes the computation, and reset() must
// come before the next one. clone() forks a running computation, so a common prefix need be hashed
// only once. Failed OpenSSL calls surface as ZEFException with the kCrypto code.
const char kSource[] = "./toolkit/src/core/zefcrypto";

[[noreturn]] void fail(int line, const char* what) { throw ZEFException(kSource, line, zef_err::kCrypto, what); }

// Fetched implementations; kept for the life of the process.
const EVP_MD* fetchMD(const char* name) {
  // The null arguments select the default library context and no property query.
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) fail(__LINE__, name);
  return md;
}

const EVP_MD* md5() {
  // Initialised on first use, once even with concurrent callers. If the fetch throws, the static
  // stays unset and the next call tries again.
  static const EVP_MD* md = fetchMD("MD5");
  return md;
}
const EVP_MD* sha1() {
  static const EVP_MD* md = fetchMD("SHA1");
  return md;
}
const EVP_MD* sha256() {
  static const EVP_MD* md = fetchMD("SHA256");
  return md;
}

EVP_MAC* hmac() {
  static EVP_MAC* mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (m == nullptr) fail(__LINE__, "HMAC");
    return m;
  }();
  return mac;
}

class MessageDigest final : public ZEFDigest {
 public:
  explicit MessageDigest(const EVP_MD* md) : md_(md), ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr) fail(__LINE__, "EVP_MD_CTX_new");
    size_ = static_cast<size_t>(EVP_MD_get_size(md_));
    // Leaves the context initialised, so the first update() needs no preparation.
    reset();
  }
  ~MessageDigest() override { EVP_MD_CTX_free(ctx_); }
  MessageDigest(const MessageDigest&) = delete;
  MessageDigest& operator=(const MessageDigest&) = delete;

  void reset() override {
    if (EVP_DigestInit_ex2(ctx_, md_, nullptr) != 1) fail(__LINE__, "EVP_DigestInit_ex2");
  }
  void update(const void* data, size_t length) override {
    // Tested before the pointer, so an empty buffer with a null address is accepted.
    if (length == 0) return;
    if (data == nullptr) throw ZEFException(kSource, __LINE__, zef_err::kToolkitArgument, "null data");
    if (EVP_DigestUpdate(ctx_, data, length) != 1) fail(__LINE__, "EVP_DigestUpdate");
  }
  void update(const ZEFPasswordEncryptor& password) override {
    // The clear password lives in a ZEFBuffer, whose destructor wipes it, also when update()
    // throws.
    ZEFBuffer clear = password.clearBytes();
    update(clear.getData(), clear.getLength());
  }
  ZEFBuffer finish() override {
    ZEFBuffer out(size_);
    unsigned int n = 0;
    // Finalising ends the context's computation: no more input is accepted until reset()
    // initialises it again.
    if (EVP_DigestFinal_ex(ctx_, out.getData(), &n) != 1 || n != size_) fail(__LINE__, "EVP_DigestFinal_ex");
    return out;
  }
  size_t getSize() const override { return size_; }
  std::unique_ptr<ZEFDigest> clone() const override {
    // Uses the private constructor, which skips initialisation because the copied state replaces
    // it. The unique_ptr frees the shell if a check below throws.
    std::unique_ptr<MessageDigest> copy(new MessageDigest(md_, EVP_MD_CTX_new()));
    if (copy->ctx_ == nullptr) fail(__LINE__, "EVP_MD_CTX_new");
    if (EVP_MD_CTX_copy_ex(copy->ctx_, ctx_) != 1) fail(__LINE__, "EVP_MD_CTX_copy_ex");
    return copy;
  }

 private:
  // A copy's shell: the context is filled by clone().
  MessageDigest(const EVP_MD* md, EVP_MD_CTX* ctx)
      : md_(md), ctx_(ctx), size_(static_cast<size_t>(EVP_MD_get_size(md))) {}

  // Borrowed from the process-wide fetch, so the destructor frees only ctx_.
  const EVP_MD* md_;
  EVP_MD_CTX* ctx_;
  size_t size_;
};

// HMAC keyed by the clear password bytes; the key lives only inside the
// OpenSSL context.
class KeyedDigest : public ZEFDigest {
 public:
  KeyedDigest(const char* digestName, size_t size, const ZEFPasswordEncryptor& key)
      : ctx_(EVP_MAC_CTX_new(hmac())), size_(size) {
    if (ctx_ == nullptr) fail(__LINE__, "EVP_MAC_CTX_new");
    OSSL_PARAM params[2];
    // Length 0 makes OpenSSL measure the string itself. The cast only satisfies the parameter
    // type; the name is read, not changed.
    params[0] = OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digestName), 0);
    params[1] = OSSL_PARAM_construct_end();
    ZEFBuffer clear = key.clearBytes();
    // A null key means "keep the key" to EVP_MAC_init; an empty password is
    // an empty key, given by a valid address.
    static const unsigned char kNoBytes[1] = {0};
    const unsigned char* k = clear.isEmpty() ? kNoBytes : clear.getData();
    if (EVP_MAC_init(ctx_, k, clear.getLength(), params) != 1) {
      // A constructor that throws never gets its destructor run, so the context is freed by hand
      // here and below.
      EVP_MAC_CTX_free(ctx_);
      fail(__LINE__, "EVP_MAC_init");
    }
    // finish() allocates size_ bytes for the result, so the size given by the factory must match
    // the digest: 20 for SHA1, 48 for SHA384.
    if (EVP_MAC_CTX_get_mac_size(ctx_) != size_) {
      EVP_MAC_CTX_free(ctx_);
      fail(__LINE__, "unexpected keyed digest size");
    }
  }
  ~KeyedDigest() override { EVP_MAC_CTX_free(ctx_); }
  KeyedDigest(const KeyedDigest&) = delete;
  KeyedDigest& operator=(const KeyedDigest&) = delete;

  void reset() override {
    // Null key and null parameters restart the computation with the key and digest set in the
    // constructor, so the password is not needed again.
    if (EVP_MAC_init(ctx_, nullptr, 0, nullptr) != 1) fail(__LINE__, "EVP_MAC_init");
  }
  void update(const void* data, size_t length) override {
    if (length == 0) return;
    if (data == nullptr) throw ZEFException(kSource, __LINE__, zef_err::kToolkitArgument, "null data");
    if (EVP_MAC_update(ctx_, static_cast<const unsigned char*>(data), length) != 1) fail(__LINE__, "EVP_MAC_update");
  }
  void update(const ZEFPasswordEncryptor& password) override {
    ZEFBuffer clear = password.clearBytes();
    update(clear.getData(), clear.getLength());
  }
  ZEFBuffer finish() override {
    ZEFBuffer out(size_);
    size_t n = 0;
    if (EVP_MAC_final(ctx_, out.getData(), &n, size_) != 1 || n != size_) fail(__LINE__, "EVP_MAC_final");
    return out;
  }
  size_t getSize() const override { return size_; }
  std::unique_ptr<ZEFDigest> clone() const override {
    // The duplicate carries the key and the input so far; the two then advance independently.
    EVP_MAC_CTX* copy = EVP_MAC_CTX_dup(ctx_);
    if (copy == nullptr) fail(__LINE__, "EVP_MAC_CTX_dup");
    return std::unique_ptr<ZEFDigest>(new KeyedDigest(copy, size_));
  }

 private:
  // Takes ownership of a duplicated context (clone()).
  KeyedDigest(EVP_MAC_CTX* ctx, size_t size) : ctx_(ctx), size_(size) {}

  EVP_MAC_CTX* ctx_;
  size_t size_;
};

}  // namespace

ZEFDigest::~ZEFDigest() = default;

const ZEFAlgorithmFactory& ZEFAlgorithmFactory::getDefault() {
  static const ZEFAlgorithmFactory factory(AllAlgorithms);
  return factory;
}

// Null means this factory does not make the algorithm; callers have to test for it. The other make
// methods follow the same rule.
std::unique_ptr<ZEFDigest> ZEFAlgorithmFactory::makeMD5() const {
  if (!makes(MD5)) return nullptr;
  return std::unique_ptr<ZEFDigest>(new MessageDigest(md5()));
}

std::unique_ptr<ZEFDigest> ZEFAlgorithmFactory::makeSHA1() const {
  if (!makes(SHA1)) return nullptr;
  return std::unique_ptr<ZEFDigest>(new MessageDigest(sha1()));
}

std::unique_ptr<ZEFDigest> ZEFAlgorithmFactory::makeSHA256() const {
  if (!makes(SHA256)) return nullptr;
  return std::unique_ptr<ZEFDigest>(new MessageDigest(sha256()));
}

std::unique_ptr<ZEFDigest> ZEFAlgorithmFactory::makeKeyedDigest20(const ZEFPasswordEncryptor& key) const {
  if (!makes(HMAC_SHA1)) return nullptr;
  return std::unique_ptr<ZEFDigest>(new KeyedDigest("SHA1", 20, key));
}

std::unique_ptr<ZEFDigest> ZEFAlgorithmFactory::makeKeyedDigest48(const ZEFPasswordEncryptor& key) const {
  if (!makes(HMAC_SHA384)) return nullptr;
  return std::unique_ptr<ZEFDigest>(new KeyedDigest("SHA384", 48, key));
}

ZEFBuffer ZEFKRYUtility::generateRandomData(size_t length, const ZEFBuffer* seed, const ZEFAlgorithmFactory*) {
  // RAND_add takes an int length, so a seed longer than 0x7fffffff bytes is skipped, not
  // truncated.
  if (seed != nullptr && !seed->isEmpty() && seed->getLength() <= 0x7fffffff) {
    // Mixed in as input that claims no entropy.
    RAND_add(seed->getData(), static_cast<int>(seed->getLength()), 0.0);
  }
  ZEFBuffer out(length);
  size_t done = 0;
  while (done < length) {
    size_t chunk = length - done;
    // RAND_bytes also counts in int, so large requests go in pieces of at most 1 GiB: 2.5 GiB
    // takes three calls, of 1, 1 and 0.5 GiB. Length 0 skips the loop and returns an empty buffer.
    if (chunk > (1u << 30)) chunk = 1u << 30;
    if (RAND_bytes(out.getData() + done, static_cast<int>(chunk)) != 1) fail(__LINE__, "RAND_bytes");
    done += chunk;
  }
  return out;
}
