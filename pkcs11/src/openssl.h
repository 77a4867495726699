// Owning pointers of OpenSSL objects used by the module.
#ifndef ZEFKEYDB_PKCS11_OPENSSL_H
#define ZEFKEYDB_PKCS11_OPENSSL_H

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace zefpkcs11 {

struct OpenSSLFree {
  void operator()(X509* p) const { X509_free(p); }
  // Frees the key's material with it (OpenSSL clears private key memory).
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using X509Ptr = std::unique_ptr<X509, OpenSSLFree>;
using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSSLFree>;
using KeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OpenSSLFree>;
using MDCtxPtr = std::unique_ptr<EVP_MD_CTX, OpenSSLFree>;

// Null when the bytes are not a certificate.
inline X509Ptr x509Of(const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

}  // namespace zefpkcs11

#endif  // ZEFKEYDB_PKCS11_OPENSSL_H
