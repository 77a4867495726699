// What zefkeydb does with OpenSSL (libcrypto): key generation, requests,
// self-signed certificates, CRLs, PKCS #12 files, private keys in PKCS #8,
// decoding for display and fingerprints.
//
// Failures throw ToolException with the toolkit's codes: 579001 for input
// that is not what it should be, 579021 for a wrong passphrase, 579020 for
// any other OpenSSL failure. Clear private keys only ever live in OpenSSL's
// key objects and in self-wiping ZEFBuffers.
#ifndef ZEFKEYDB_PKI_H
#define ZEFKEYDB_PKI_H

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "extensions.h"
#include "zef/zefasn.h"
#include "zef/zefbuffer.h"
#include "zef/zefpassword.h"

namespace zefkeydb {

struct OpenSSLFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
  void operator()(X509_CRL* p) const { X509_CRL_free(p); }
  void operator()(X509_NAME* p) const { X509_NAME_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSSLFree>;
using CertPtr = std::unique_ptr<X509, OpenSSLFree>;
using ReqPtr = std::unique_ptr<X509_REQ, OpenSSLFree>;
using CRLPtr = std::unique_ptr<X509_CRL, OpenSSLFree>;
using NamePtr = std::unique_ptr<X509_NAME, OpenSSLFree>;

// The bytes of a file (574006 with the system error when it cannot be read);
// "-" is standard input.
std::string readInputFile(const std::string& path);
// Writes bytes to path, mode 0600 when secret (else 0644); "-" is standard
// output. A file that exists is refused (574030) unless c.overwriteAllowed().
void writeOutputFile(Context& c, const std::string& path, const std::string& bytes, bool secret);

// PEM blocks or DER: the DER of the first object in the text.
ZEFBuffer firstDER(const std::string& text, const char* pemLabel, const std::string& what);

// Decoded through the toolkit (strict DER), checked by OpenSSL.
ZEFASNCertificate certificateFromFile(const std::string& path);
ZEFASNCertificate certificateFromDER(const ZEFBuffer& der);
ZEFASNCertificateList crlFromFile(const std::string& path);

CertPtr toX509(const ZEFBuffer& der);
ReqPtr toX509Req(const ZEFBuffer& der);
CRLPtr toX509CRL(const ZEFBuffer& der);
ZEFBuffer derOf(X509* cert);
ZEFBuffer derOf(X509_REQ* req);
ZEFBuffer derOf(X509_CRL* crl);

// "rsa:2048", "rsa:3072", "rsa:4096", "ec:P-256", "ec:P-384", "ed25519" (UsageError otherwise).
void checkKeyType(const std::string& type);
KeyPtr generateKey(const std::string& type);
// The --key-type of an existing key ("" when it is none of those).
std::string keyTypeOf(EVP_PKEY* key);
// The digest a key signs with (null for Ed25519).
const EVP_MD* signatureDigest(EVP_PKEY* key);

// "CN=host.example,O=Example" (RFC 4514, most significant last) or
// "/O=Example/CN=host.example" (most significant first). UsageError.
NamePtr parseSubject(const std::string& dn);

// With extensions, the request asks for them (extensionRequest attribute).
ReqPtr makeRequest(EVP_PKEY* key, const X509_NAME* subject, const ExtensionSet* extensions = nullptr);
// Without extensions a CA certificate (CA:TRUE, keyCertSign, cRLSign); with
// them, exactly those. Both get a subject key identifier, and when no
// subjectAltName is given and the CN looks like a host name, DNS:CN.
CertPtr makeSelfSigned(EVP_PKEY* key, const X509_NAME* subject, int64_t days, const ExtensionSet* extensions = nullptr);
// A certificate for the request, issued by caCert and signed with caKey:
// a random 16-byte serial, valid from now for days. Leaf certificates get
// basicConstraints CA:FALSE and keyUsage digitalSignature (and
// keyEncipherment for RSA keys); with caExtension, CA:TRUE and keyCertSign,
// cRLSign. Both get key identifiers; the request's subjectAltName and
// extendedKeyUsage are copied unless copyRequested is false; no other
// extension of the request is. overrides (the command line's) replace any of
// these. Throws 579040 when caCert is not a CA or caKey is not its key,
// 579020 when the request's own signature does not verify.
CertPtr signRequest(EVP_PKEY* caKey, X509* caCert, X509_REQ* req, int64_t days, bool caExtension,
                    const ExtensionSet* overrides = nullptr, bool copyRequested = true);

// A CRL without entries issued by the certificate's subject, signed with key.
CRLPtr makeCRL(EVP_PKEY* key, X509* issuer, int64_t days);

// Clear PKCS #8 PrivateKeyInfo DER of a key, and back.
ZEFBuffer privateKeyInfo(EVP_PKEY* key);
KeyPtr keyFromPrivateKeyInfo(const ZEFBuffer& der);
// A private key file: PEM (clear or encrypted) or DER (PKCS #8, clear or
// encrypted). passphrase is asked for only when the key is encrypted.
bool isEncryptedKeyText(const std::string& text);
KeyPtr readPrivateKey(const std::string& text, const ZEFPasswordEncryptor* passphrase);
bool keyMatchesCertificate(EVP_PKEY* key, X509* cert);

// Encrypts the key under the password as a record's EncryptedPrivateKeyInfo.
ZEFASNEncryptedPrivateKeyInfo encryptKey(EVP_PKEY* key, const ZEFPasswordEncryptor& password);
KeyPtr decryptKey(const ZEFASNEncryptedPrivateKeyInfo& key, const ZEFPasswordEncryptor& password);

struct PKCS12Contents {
  KeyPtr key;
  CertPtr cert;
  std::string friendlyName;     // of the key's certificate; empty when the file names none
  std::vector<CertPtr> others;  // the other certificates (CA certificates), in file order
  size_t extraCertificates = 0;
};
// 579021 "wrong PKCS #12 password" when the MAC does not verify. Without
// requireKey a file without key (or without a certificate for it) is read too.
PKCS12Contents readPKCS12(const std::string& bytes, const ZEFPasswordEncryptor& password, bool requireKey = true);
// AES-256-CBC with PBKDF2 for key and certificates, HMAC-SHA256 MAC; chain:
// CA certificates that go into the file beside the key's.
std::string writePKCS12(EVP_PKEY* key, X509* cert, const std::string& friendlyName,
                        const ZEFPasswordEncryptor& password, const std::vector<X509*>& chain = {});
// Whether the bytes parse as a PKCS #12 structure (no password needed).
bool isPKCS12(const std::string& bytes);
// The friendly name of a certificate as PKCS12_parse left it ("" when none).
std::string friendlyNameOf(X509* cert);

// Upper-case hex with colons, as "openssl x509 -fingerprint" prints it.
std::string fingerprint(const ZEFBuffer& der, const EVP_MD* md);
// Normalises a fingerprint given by a user (case, colons, spaces); "" when not hex.
std::string normaliseFingerprint(const std::string& text);

// RFC 4514 text of a name (UTF-8, as OpenSSL prints it with XN_FLAG_RFC2253
// less the escaping of non-ASCII bytes).
std::string nameText(const X509_NAME* name);
// The subject's common name (else the last O or OU, else the whole subject).
std::string displayName(const X509_NAME* name);
int64_t timeOf(const ASN1_TIME* t);
std::string serialHex(const ASN1_INTEGER* serial);
std::string keyDescription(EVP_PKEY* key);

// OpenSSL's text dumps of the objects.
std::string certificateText(X509* cert);
std::string requestText(X509_REQ* req);
std::string crlText(X509_CRL* crl);

}  // namespace zefkeydb

#endif  // ZEFKEYDB_PKI_H
