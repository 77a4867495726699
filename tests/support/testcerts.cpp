/*
 * Builds X.509 certificates, requests and CRLs with OpenSSL and wraps their DER bytes in ASN
 * records for tests. Certificates and CRLs share one issuer name and one P-256 key made on first
 * use, while each request gets a key of its own. The record builders at the end call the DER
 * builders and decode the result into the record; for certificates and requests the label doubles
 * as the subject's common name.
 */
#include "testcerts.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <mutex>
#include <stdexcept>
#include <vector>

#include "zef/zefcrypto.h"
#include "zef/zefpassword.h"

namespace zeftest {
namespace {

EVP_PKEY* newKey() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (k == nullptr) throw std::runtime_error("key generation failed");
  return k;
}

// call_once lets threads share one key. If newKey throws, the flag stays unset and the next call
// tries again. Callers borrow the pointer and must not free it.
EVP_PKEY* caKey() {
  static EVP_PKEY* key = nullptr;
  static std::once_flag once;
  std::call_once(once, [] { key = newKey(); });
  return key;
}

X509_NAME* name(const std::string& cn) {
  X509_NAME* n = X509_NAME_new();
  X509_NAME_add_entry_by_txt(n, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Zef Test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return n;
}

template <class T, int (*I2D)(const T*, unsigned char**)>
std::string toDER(T* object) {
  unsigned char* out = nullptr;
  // With out null, i2d allocates the buffer itself, so it has to go back through OPENSSL_free once
  // copied.
  int len = I2D(object, &out);
  if (len <= 0) throw std::runtime_error("DER encoding failed");
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(len));
  OPENSSL_free(out);
  return der;
}

ZEFASNCertificate certificateOf(const std::string& der) {
  ZEFASNCertificate c;
  ZEFASNUtility::setDEREncoding(c, reinterpret_cast<const uint8_t*>(der.data()), der.size());
  return c;
}

}  // namespace

std::string certificateDER(uint64_t serial, const std::string& cn, size_t extraBytes) {
  X509* x = X509_new();
  // The encoded version counts from zero: 2 means v3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), serial);
  X509_NAME* issuer = name("Zef Test CA");
  X509_NAME* subject = name(cn);
  X509_set_issuer_name(x, issuer);
  X509_set_subject_name(x, subject);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 365L * 24 * 3600);
  // The subject gets the CA's own public key, so certificates made here differ in name and serial
  // but not in key.
  X509_set_pubkey(x, caKey());
  // Pads the certificate to a wanted size: the comment holds extraBytes characters, so the DER
  // grows by slightly more than that.
  if (extraBytes > 0) {
    std::string comment(extraBytes, 'x');
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_netscape_comment, comment.c_str());
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers the fields set above.
  X509_sign(x, caKey(), EVP_sha256());
  std::string der = toDER<X509, i2d_X509>(x);
  X509_NAME_free(issuer);
  X509_NAME_free(subject);
  X509_free(x);
  return der;
}

std::string requestDER(const std::string& cn) {
  EVP_PKEY* k = newKey();
  X509_REQ* r = X509_REQ_new();
  X509_NAME* subject = name(cn);
  X509_REQ_set_subject_name(r, subject);
  X509_REQ_set_pubkey(r, k);
  X509_REQ_sign(r, k, EVP_sha256());
  std::string der = toDER<X509_REQ, i2d_X509_REQ>(r);
  X509_NAME_free(subject);
  X509_REQ_free(r);
  EVP_PKEY_free(k);
  return der;
}

std::string crlDER(uint64_t number) {
  X509_CRL* c = X509_CRL_new();
  X509_CRL_set_version(c, 1);
  X509_NAME* issuer = name("Zef Test CA");
  X509_CRL_set_issuer_name(c, issuer);
  // Times count from the Unix epoch, not from now: the CRL runs from 1 to 31 January 1970. The
  // set1 calls copy t, which allows its reuse for the second date.
  ASN1_TIME* t = ASN1_TIME_adj(nullptr, 0, 0, 0);
  X509_CRL_set1_lastUpdate(c, t);
  ASN1_TIME_adj(t, 0, 30, 0);
  X509_CRL_set1_nextUpdate(c, t);
  ASN1_TIME_free(t);
  ASN1_INTEGER* n = ASN1_INTEGER_new();
  ASN1_INTEGER_set_uint64(n, number);
  X509_CRL_add1_ext_i2d(c, NID_crl_number, n, 0, 0);
  ASN1_INTEGER_free(n);
  X509_CRL_sign(c, caKey(), EVP_sha256());
  std::string der = toDER<X509_CRL, i2d_X509_CRL>(c);
  X509_NAME_free(issuer);
  X509_CRL_free(c);
  return der;
}

// Encodes the name that certificateDER and crlDER use as issuer, so the bytes equal their issuer
// field.
std::string caNameDER() {
  X509_NAME* n = name("Zef Test CA");
  std::string der = toDER<X509_NAME, i2d_X509_NAME>(n);
  X509_NAME_free(n);
  return der;
}

ZEFASNKeyRecord keyRecord(const std::string& label, uint64_t serial, size_t extraBytes) {
  ZEFASNKeyRecord r;
  r.setLabel(ZEFASNLabelString(ZEFString(label)));
  r.setCertificate(certificateOf(certificateDER(serial, label, extraBytes)));
  return r;
}

// The request and the stored private key come from two separate newKey calls, so they do not form
// a matching pair.
ZEFASNKeyPairRecord keyPairRecord(const std::string& label) {
  ZEFASNKeyPairRecord r;
  r.setLabel(ZEFASNLabelString(ZEFString(label)));
  std::string der = requestDER(label);
  ZEFASNUtility::setDEREncoding(r.getKeyPair().getRequest(), reinterpret_cast<const uint8_t*>(der.data()), der.size());
  // Any well-formed EncryptedPrivateKeyInfo will do for the table; encrypt a
  // throw-away key under a fixed passphrase.
  EVP_PKEY* k = newKey();
  std::string keyDer = toDER<EVP_PKEY, i2d_PrivateKey>(k);
  EVP_PKEY_free(k);
  ZEFBuffer clear(keyDer.data(), keyDer.size());
  r.getKeyPair().getPrivateKey() =
      ZEFASNEncryptedPrivateKeyInfo::encrypt(clear, ZEFPasswordEncryptor(ZEFString("test passphrase")));
  return r;
}

ZEFASNCRLRecord crlRecord(const std::string& label, uint64_t number) {
  ZEFASNCRLRecord r;
  r.setLabel(ZEFASNLabelString(ZEFString(label)));
  std::string der = crlDER(number);
  ZEFASNCertificateList crl;
  ZEFASNUtility::setDEREncoding(crl, reinterpret_cast<const uint8_t*>(der.data()), der.size());
  r.setCRL(crl);
  return r;
}

}  // namespace zeftest
