#include "pki.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "options.h"
#include "output.h"
#include "passwordinput.h"
#include "zef/zeferrors.h"

namespace zefkeydb {

namespace {

constexpr const char* kSource = "./tools/zefkeydb/pki";

[[noreturn]] void fail(int line, long code, const std::string& message) {
  ERR_clear_error();
  throw ToolException(kSource, line, code, message);
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

BioPtr memoryBio() {
  BioPtr b(BIO_new(BIO_s_mem()));
  if (!b) fail(__LINE__, zef_err::kCrypto, "out of memory");
  return b;
}

BioPtr readBio(const std::string& bytes) {
  BioPtr b(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (!b) fail(__LINE__, zef_err::kCrypto, "out of memory");
  return b;
}

std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// The clear password as a NUL-terminated string; wiped by its owner.
class ClearPassword {
 public:
  explicit ClearPassword(const ZEFPasswordEncryptor& p) {
    ZEFBuffer b = p.clearBytes();
    text_.assign(reinterpret_cast<const char*>(b.getData()), b.getLength());
  }
  ~ClearPassword() { wipe(text_); }
  ClearPassword(const ClearPassword&) = delete;
  ClearPassword& operator=(const ClearPassword&) = delete;
  const char* c_str() const { return text_.c_str(); }
  int length() const { return static_cast<int>(text_.size()); }

 private:
  std::string text_;
};

int passphraseCallback(char* buf, int size, int /*rwflag*/, void* u) {
  const auto* p = static_cast<const ZEFPasswordEncryptor*>(u);
  if (p == nullptr || size <= 0) return -1;
  ZEFBuffer b = p->clearBytes();
  int n = static_cast<int>(std::min<size_t>(b.getLength(), static_cast<size_t>(size)));
  std::memcpy(buf, b.getData(), static_cast<size_t>(n));
  return n;
}

const EVP_MD* digestFor(EVP_PKEY* key) { return signatureDigest(key); }

template <class T, int (*I2D)(const T*, unsigned char**)>
ZEFBuffer encodeDER(const T* obj) {
  int len = I2D(obj, nullptr);
  if (len <= 0) fail(__LINE__, zef_err::kCrypto, "cannot encode");
  ZEFBuffer buf(static_cast<size_t>(len));
  unsigned char* p = buf.getData();
  I2D(obj, &p);
  return buf;
}

bool looksLikePEM(const std::string& text) { return text.find("-----BEGIN ") != std::string::npos; }

void addExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (ext == nullptr) fail(__LINE__, zef_err::kCrypto, "cannot make a certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A positive serial number of 16 random bytes.
bool setRandomSerial(X509* cert) {
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return false;
  serial[0] &= 0x7F;
  serial[0] |= 0x40;  // positive, 16 bytes
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  const bool ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
  BN_free(bn);
  return ok;
}

bool isHostName(const std::string& s) {
  if (s.empty() || s.find('.') == std::string::npos) return false;
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '*')) return false;
  }
  return true;
}

std::string entryText(const X509_NAME_ENTRY* e) {
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
  std::string s = n > 0 ? std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(n)) : std::string();
  OPENSSL_free(utf8);
  return s;
}

// One RDN component "type=value" split at unescaped separators.
struct DNPart {
  std::string type;
  std::string value;
  bool multi;  // joined to the previous component with '+'
};

std::vector<DNPart> splitDN(const std::string& dn, char separator) {
  std::vector<DNPart> parts;
  std::string cur;
  bool nextMulti = false;
  auto finish = [&](bool multiFollows) {
    size_t eq = std::string::npos;
    for (size_t i = 0; i < cur.size(); ++i) {
      if (cur[i] == '\\') {
        ++i;
        continue;
      }
      if (cur[i] == '=') {
        eq = i;
        break;
      }
    }
    if (eq == std::string::npos || eq == 0) throw UsageError("--subject: '" + cur + "' is not TYPE=VALUE");
    std::string type = cur.substr(0, eq);
    while (!type.empty() && type.front() == ' ') type.erase(type.begin());
    while (!type.empty() && type.back() == ' ') type.pop_back();
    std::string raw = cur.substr(eq + 1);
    std::string value;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '\\') {
        value += raw[i];
        continue;
      }
      if (i + 1 >= raw.size()) throw UsageError("--subject: a '\\' ends the value of " + type);
      if (i + 2 < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
        value += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        value += raw[++i];
      }
    }
    if (value.empty()) throw UsageError("--subject: empty value of " + type);
    parts.push_back({type, value, nextMulti});
    nextMulti = multiFollows;
    cur.clear();
  };
  for (size_t i = 0; i < dn.size(); ++i) {
    char c = dn[i];
    if (c == '\\' && i + 1 < dn.size()) {
      cur += c;
      cur += dn[++i];
    } else if (c == separator || c == '+') {
      finish(c == '+');
    } else {
      cur += c;
    }
  }
  finish(false);
  return parts;
}

}  // namespace

std::string readInputFile(const std::string& path) {
  if (path == "-") return readStandardInput(64u << 20);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    int err = errno;
    throw ToolException(kSource, __LINE__, zef_err::kFileOpen, "cannot open", err);
  }
  std::string bytes;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    bytes.append(buf, n);
    if (bytes.size() > (64u << 20)) {
      (void)std::fclose(f);  // read only, and failing anyway
      fail(__LINE__, zef_err::kDERTooLarge, "the file is larger than 64 MiB");
    }
  }
  bool bad = std::ferror(f) != 0;
  int err = errno;
  (void)std::fclose(f);  // read only: nothing is lost when closing fails
  if (bad) throw ToolException(kSource, __LINE__, zef_err::kFileRead, "cannot read", err);
  return bytes;
}

namespace {

// Writes all of BYTES to FD: 0, or the errno of the write that failed.
int writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : ENOSPC;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Writes BYTES into the existing PATH as it is (truncated first; it keeps
// its own mode).
void writeThrough(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    throw ToolException(kSource, __LINE__, zef_err::kFileCreate, "cannot create", err);
  }
  const int err = writeAll(fd, bytes);
  if (err != 0) {
    ::close(fd);
    throw ToolException(kSource, __LINE__, zef_err::kFileWrite, "cannot write", err);
  }
  if (::close(fd) != 0) {
    const int closeErr = errno;
    throw ToolException(kSource, __LINE__, zef_err::kFileWrite, "cannot write", closeErr);
  }
}

}  // namespace

// The bytes go to a new file beside PATH, flushed, and only then take PATH's
// name: a failure on the way leaves no half-written file, and an existing
// PATH (replaced only with --force) stays whole until the new one is complete.
void writeOutputFile(Context& c, const std::string& path, const std::string& bytes, bool secret) {
  if (path == "-") {
    writeStandardOutput(c, bytes);
    return;
  }
  const bool replace = c.overwriteAllowed();
  struct stat st {};
  const bool exists = ::lstat(path.c_str(), &st) == 0;
  if (exists && !replace) {
    throw ToolException(kSource, __LINE__, zef_err::kFileExists, "the file exists; --force replaces it");
  }
  if (exists && !S_ISREG(st.st_mode)) {
    // A device, pipe or link given with --force is written through, not replaced.
    writeThrough(path, bytes);
    return;
  }
  std::string temp = path + ".XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    int err = errno;
    throw ToolException(kSource, __LINE__, zef_err::kFileCreate, "cannot create", err);
  }
  auto failWith = [&](int line, long code, const char* what, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    throw ToolException(kSource, line, code, what, err);
  };
  // mkstemp makes the file 0600; a file without a secret gets the usual
  // 0644 less the umask.
  if (!secret) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd, 0644 & ~mask) != 0) failWith(__LINE__, zef_err::kFileCreate, "cannot create", errno);
  }
  const int written = writeAll(fd, bytes);
  if (written != 0) failWith(__LINE__, zef_err::kFileWrite, "cannot write", written);
  if (::fsync(fd) != 0) failWith(__LINE__, zef_err::kFileWrite, "cannot write", errno);
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) failWith(__LINE__, zef_err::kFileWrite, "cannot write", errno);
  if (replace) {
    if (::rename(temp.c_str(), path.c_str()) != 0) failWith(__LINE__, zef_err::kFileCreate, "cannot create", errno);
  } else {
    // link refuses a PATH that came meanwhile, as O_EXCL would; a file
    // system without hard links gets the rename after the check above.
    if (::link(temp.c_str(), path.c_str()) == 0) {
      ::unlink(temp.c_str());
    } else {
      const int err = errno;
      if (err == EEXIST) failWith(__LINE__, zef_err::kFileExists, "the file exists; --force replaces it", 0);
      if (err != EPERM && err != EOPNOTSUPP && err != EMLINK) {
        failWith(__LINE__, zef_err::kFileCreate, "cannot create", err);
      }
      if (::rename(temp.c_str(), path.c_str()) != 0) failWith(__LINE__, zef_err::kFileCreate, "cannot create", errno);
    }
  }
}

ZEFBuffer firstDER(const std::string& text, const char* pemLabel, const std::string& what) {
  if (looksLikePEM(text)) {
    std::vector<ZEFBuffer> blocks = ZEFASNUtility::decodePEM(text, pemLabel);
    if (blocks.empty())
      fail(__LINE__, zef_err::kPEM, std::string("no ") + pemLabel + " block in the " + what + " file");
    return blocks.front();
  }
  if (text.empty()) fail(__LINE__, zef_err::kDERMalformed, "the " + what + " file is empty");
  return ZEFBuffer(text.data(), text.size());
}

CertPtr toX509(const ZEFBuffer& der) {
  const unsigned char* p = der.getData();
  CertPtr c(d2i_X509(nullptr, &p, static_cast<long>(der.getLength())));
  if (!c || p != der.getData() + der.getLength()) fail(__LINE__, zef_err::kDERMalformed, "not a certificate");
  return c;
}

ReqPtr toX509Req(const ZEFBuffer& der) {
  const unsigned char* p = der.getData();
  ReqPtr r(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.getLength())));
  if (!r || p != der.getData() + der.getLength()) fail(__LINE__, zef_err::kDERMalformed, "not a certificate request");
  return r;
}

CRLPtr toX509CRL(const ZEFBuffer& der) {
  const unsigned char* p = der.getData();
  CRLPtr c(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.getLength())));
  if (!c || p != der.getData() + der.getLength()) fail(__LINE__, zef_err::kDERMalformed, "not a CRL");
  return c;
}

ZEFBuffer derOf(X509* cert) { return encodeDER<X509, i2d_X509>(cert); }
ZEFBuffer derOf(X509_REQ* req) { return encodeDER<X509_REQ, i2d_X509_REQ>(req); }
ZEFBuffer derOf(X509_CRL* crl) { return encodeDER<X509_CRL, i2d_X509_CRL>(crl); }

ZEFASNCertificate certificateFromDER(const ZEFBuffer& der) {
  ZEFASNCertificate cert;
  ZEFASNUtility::setDEREncoding(cert, der);
  toX509(der);
  return cert;
}

ZEFASNCertificate certificateFromFile(const std::string& path) {
  return certificateFromDER(firstDER(readInputFile(path), "CERTIFICATE", "certificate"));
}

ZEFASNCertificateList crlFromFile(const std::string& path) {
  ZEFBuffer der = firstDER(readInputFile(path), "X509 CRL", "CRL");
  ZEFASNCertificateList crl;
  ZEFASNUtility::setDEREncoding(crl, der);
  toX509CRL(der);
  return crl;
}

const EVP_MD* signatureDigest(EVP_PKEY* key) {
  int id = EVP_PKEY_get_base_id(key);
  if (id == EVP_PKEY_ED25519 || id == EVP_PKEY_ED448) return nullptr;
  if (id == EVP_PKEY_EC && EVP_PKEY_get_bits(key) > 256) return EVP_sha384();
  return EVP_sha256();
}

void checkKeyType(const std::string& type) {
  static const char* const kTypes[] = {"rsa:2048", "rsa:3072", "rsa:4096", "ec:P-256", "ec:P-384", "ed25519"};
  for (const char* t : kTypes) {
    if (type == t) return;
  }
  throw UsageError("--key-type: '" + type +
                   "' is not one of rsa:2048, rsa:3072, rsa:4096, ec:P-256, ec:P-384, ed25519");
}

std::string keyTypeOf(EVP_PKEY* key) {
  const std::string d = keyDescription(key);
  if (d == "RSA 2048" || d == "RSA 3072" || d == "RSA 4096") return "rsa:" + d.substr(4);
  if (d == "EC prime256v1" || d == "EC P-256") return "ec:P-256";
  if (d == "EC secp384r1" || d == "EC P-384") return "ec:P-384";
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519) return "ed25519";
  return std::string();
}

KeyPtr generateKey(const std::string& type) {
  checkKeyType(type);
  EVP_PKEY* k = nullptr;
  if (type == "rsa:2048") k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
  if (type == "rsa:3072") k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(3072));
  if (type == "rsa:4096") k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(4096));
  if (type == "ec:P-256") k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (type == "ec:P-384") k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
  if (type == "ed25519") k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (k == nullptr) fail(__LINE__, zef_err::kCrypto, "key generation failed");
  return KeyPtr(k);
}

NamePtr parseSubject(const std::string& dn) {
  if (dn.empty()) throw UsageError("--subject: empty name");
  std::vector<DNPart> parts;
  if (dn[0] == '/') {
    parts = splitDN(dn.substr(1), '/');  // most significant first
  } else {
    parts = splitDN(dn, ',');
    // RFC 4514 writes the most significant RDN last; multi-valued RDNs keep
    // their inner order.
    std::vector<std::vector<DNPart>> rdns;
    for (const DNPart& p : parts) {
      if (p.multi && !rdns.empty()) {
        rdns.back().push_back(p);
      } else {
        rdns.push_back({p});
      }
    }
    parts.clear();
    for (auto it = rdns.rbegin(); it != rdns.rend(); ++it) {
      for (size_t i = 0; i < it->size(); ++i) {
        DNPart p = (*it)[i];
        p.multi = i != 0;
        parts.push_back(p);
      }
    }
  }
  NamePtr name(X509_NAME_new());
  if (!name) fail(__LINE__, zef_err::kCrypto, "out of memory");
  for (const DNPart& p : parts) {
    if (X509_NAME_add_entry_by_txt(name.get(), p.type.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(p.value.data()),
                                   static_cast<int>(p.value.size()), -1, p.multi ? -1 : 0) != 1) {
      ERR_clear_error();
      throw UsageError("--subject: cannot use " + p.type + "=" + p.value + " (unknown attribute type or bad value)");
    }
  }
  return name;
}

ReqPtr makeRequest(EVP_PKEY* key, const X509_NAME* subject, const ExtensionSet* extensions) {
  ReqPtr req(X509_REQ_new());
  if (req && extensions != nullptr) extensions->addTo(req.get());
  if (!req || X509_REQ_set_version(req.get(), 0) != 1 || X509_REQ_set_subject_name(req.get(), subject) != 1 ||
      X509_REQ_set_pubkey(req.get(), key) != 1 || X509_REQ_sign(req.get(), key, digestFor(key)) <= 0) {
    fail(__LINE__, zef_err::kCrypto, "cannot make the certificate request");
  }
  return req;
}

CertPtr makeSelfSigned(EVP_PKEY* key, const X509_NAME* subject, int64_t days, const ExtensionSet* extensions) {
  CertPtr cert(X509_new());
  if (!cert) fail(__LINE__, zef_err::kCrypto, "out of memory");
  bool ok = X509_set_version(cert.get(), 2) == 1 && setRandomSerial(cert.get()) &&
            X509_set_issuer_name(cert.get(), subject) == 1 && X509_set_subject_name(cert.get(), subject) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(days) * 86400L) != nullptr &&
            X509_set_pubkey(cert.get(), key) == 1;
  if (!ok) fail(__LINE__, zef_err::kCrypto, "cannot make the certificate");
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  if (extensions == nullptr) {
    addExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature,keyCertSign,cRLSign");
  } else {
    extensions->addTo(cert.get());
  }
  addExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  int cn = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (cn >= 0 && (extensions == nullptr || !extensions->has(NID_subject_alt_name))) {
    std::string host = entryText(X509_NAME_get_entry(subject, cn));
    if (isHostName(host)) addExtension(cert.get(), &ctx, NID_subject_alt_name, ("DNS:" + host).c_str());
  }
  if (X509_sign(cert.get(), key, digestFor(key)) <= 0) fail(__LINE__, zef_err::kCrypto, "cannot sign the certificate");
  return cert;
}

CertPtr signRequest(EVP_PKEY* caKey, X509* caCert, X509_REQ* req, int64_t days, bool caExtension,
                    const ExtensionSet* overrides, bool copyRequested) {
  if (X509_check_ca(caCert) < 1) {
    fail(__LINE__, zef_err::kToolkitArgument, "the CA record's certificate is not a CA certificate");
  }
  if (!keyMatchesCertificate(caKey, caCert)) {
    fail(__LINE__, zef_err::kToolkitArgument, "the CA record's key does not belong to its certificate");
  }
  EVP_PKEY* requestKey = X509_REQ_get0_pubkey(req);
  if (requestKey == nullptr || X509_REQ_verify(req, requestKey) != 1) {
    fail(__LINE__, zef_err::kCrypto, "the request's signature does not verify");
  }
  CertPtr cert(X509_new());
  if (!cert) fail(__LINE__, zef_err::kCrypto, "out of memory");
  bool ok = X509_set_version(cert.get(), 2) == 1 && setRandomSerial(cert.get()) &&
            X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert)) == 1 &&
            X509_set_subject_name(cert.get(), X509_REQ_get_subject_name(req)) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(days) * 86400L) != nullptr &&
            X509_set_pubkey(cert.get(), requestKey) == 1;
  if (!ok) fail(__LINE__, zef_err::kCrypto, "cannot make the certificate");
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, caCert, cert.get(), nullptr, nullptr, 0);
  ExtensionSet extensions =
      defaultExtensions(caExtension || (overrides != nullptr && isCA(*overrides)), std::nullopt, requestKey);
  if (copyRequested) {
    STACK_OF(X509_EXTENSION)* requested = X509_REQ_get_extensions(req);
    extensions.copyFrom(requested, {NID_subject_alt_name, NID_ext_key_usage});
    sk_X509_EXTENSION_pop_free(requested, X509_EXTENSION_free);
  }
  if (overrides != nullptr) extensions.overlay(*overrides);
  extensions.addTo(cert.get());
  addExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  if (X509_get_ext_by_NID(caCert, NID_subject_key_identifier, -1) >= 0) {
    addExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
  }
  ERR_clear_error();
  if (X509_sign(cert.get(), caKey, digestFor(caKey)) <= 0)
    fail(__LINE__, zef_err::kCrypto, "cannot sign the certificate");
  return cert;
}

CRLPtr makeCRL(EVP_PKEY* key, X509* issuer, int64_t days) {
  CRLPtr crl(X509_CRL_new());
  ASN1_TIME* last = ASN1_TIME_adj(nullptr, std::time(nullptr), 0, 0);
  ASN1_TIME* next = ASN1_TIME_adj(nullptr, std::time(nullptr), static_cast<int>(days), 0);
  ASN1_INTEGER* number = ASN1_INTEGER_new();
  bool ok = crl && last != nullptr && next != nullptr && number != nullptr && X509_CRL_set_version(crl.get(), 1) == 1 &&
            X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(issuer)) == 1 &&
            X509_CRL_set1_lastUpdate(crl.get(), last) == 1 && X509_CRL_set1_nextUpdate(crl.get(), next) == 1 &&
            ASN1_INTEGER_set(number, 1) == 1 && X509_CRL_add1_ext_i2d(crl.get(), NID_crl_number, number, 0, 0) == 1 &&
            X509_CRL_sort(crl.get()) == 1 && X509_CRL_sign(crl.get(), key, digestFor(key)) > 0;
  ASN1_TIME_free(last);
  ASN1_TIME_free(next);
  ASN1_INTEGER_free(number);
  if (!ok) fail(__LINE__, zef_err::kCrypto, "cannot make the CRL");
  return crl;
}

ZEFBuffer privateKeyInfo(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  if (p8 == nullptr) fail(__LINE__, zef_err::kCrypto, "cannot encode the private key");
  int len = i2d_PKCS8_PRIV_KEY_INFO(p8, nullptr);
  if (len <= 0) {
    PKCS8_PRIV_KEY_INFO_free(p8);
    fail(__LINE__, zef_err::kCrypto, "cannot encode the private key");
  }
  ZEFBuffer der(static_cast<size_t>(len));
  unsigned char* p = der.getData();
  i2d_PKCS8_PRIV_KEY_INFO(p8, &p);
  PKCS8_PRIV_KEY_INFO_free(p8);
  return der;
}

KeyPtr keyFromPrivateKeyInfo(const ZEFBuffer& der) {
  const unsigned char* p = der.getData();
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.getLength()));
  if (p8 == nullptr) fail(__LINE__, zef_err::kDERMalformed, "not a private key");
  KeyPtr key(EVP_PKCS82PKEY(p8));
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (!key) fail(__LINE__, zef_err::kDERMalformed, "not a usable private key");
  return key;
}

bool isEncryptedKeyText(const std::string& text) {
  if (looksLikePEM(text)) {
    return text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos ||
           text.find("Proc-Type: 4,ENCRYPTED") != std::string::npos;
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  X509_SIG* sig = d2i_X509_SIG(nullptr, &p, static_cast<long>(text.size()));
  bool encrypted = sig != nullptr && p == reinterpret_cast<const unsigned char*>(text.data()) + text.size();
  X509_SIG_free(sig);
  ERR_clear_error();
  return encrypted;
}

KeyPtr readPrivateKey(const std::string& text, const ZEFPasswordEncryptor* passphrase) {
  const bool encrypted = isEncryptedKeyText(text);
  if (encrypted && passphrase == nullptr) fail(__LINE__, zef_err::kBadPassphrase, "the key file is encrypted");
  if (looksLikePEM(text)) {
    if (text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos) {
      BioPtr bio = readBio(text);
      X509_SIG* sig = PEM_read_bio_PKCS8(bio.get(), nullptr, nullptr, nullptr);
      if (sig == nullptr) fail(__LINE__, zef_err::kDERMalformed, "malformed encrypted private key");
      ClearPassword pw(*passphrase);
      PKCS8_PRIV_KEY_INFO* p8 = PKCS8_decrypt(sig, pw.c_str(), pw.length());
      X509_SIG_free(sig);
      if (p8 == nullptr) fail(__LINE__, zef_err::kBadPassphrase, "wrong password for the key file");
      KeyPtr key(EVP_PKCS82PKEY(p8));
      PKCS8_PRIV_KEY_INFO_free(p8);
      if (!key) fail(__LINE__, zef_err::kDERMalformed, "not a usable private key");
      return key;
    }
    BioPtr bio = readBio(text);
    KeyPtr key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, passphraseCallback, const_cast<ZEFPasswordEncryptor*>(passphrase)));
    if (!key) {
      if (encrypted) fail(__LINE__, zef_err::kBadPassphrase, "wrong password for the key file");
      fail(__LINE__, zef_err::kDERMalformed, "no usable private key in the key file");
    }
    return key;
  }
  const unsigned char* begin = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = begin + text.size();
  if (encrypted) {
    const unsigned char* p = begin;
    X509_SIG* sig = d2i_X509_SIG(nullptr, &p, static_cast<long>(text.size()));
    ClearPassword pw(*passphrase);
    PKCS8_PRIV_KEY_INFO* p8 = sig != nullptr ? PKCS8_decrypt(sig, pw.c_str(), pw.length()) : nullptr;
    X509_SIG_free(sig);
    if (p8 == nullptr) fail(__LINE__, zef_err::kBadPassphrase, "wrong password for the key file");
    KeyPtr key(EVP_PKCS82PKEY(p8));
    PKCS8_PRIV_KEY_INFO_free(p8);
    if (!key) fail(__LINE__, zef_err::kDERMalformed, "not a usable private key");
    return key;
  }
  const unsigned char* p = begin;
  KeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(text.size())));
  if (!key || p != end) fail(__LINE__, zef_err::kDERMalformed, "no usable private key in the key file");
  return key;
}

bool keyMatchesCertificate(EVP_PKEY* key, X509* cert) {
  bool ok = X509_check_private_key(cert, key) == 1;
  ERR_clear_error();
  return ok;
}

ZEFASNEncryptedPrivateKeyInfo encryptKey(EVP_PKEY* key, const ZEFPasswordEncryptor& password) {
  return ZEFASNEncryptedPrivateKeyInfo::encrypt(privateKeyInfo(key), password);
}

KeyPtr decryptKey(const ZEFASNEncryptedPrivateKeyInfo& key, const ZEFPasswordEncryptor& password) {
  return keyFromPrivateKeyInfo(key.decrypt(password));
}

bool isPKCS12(const std::string& bytes) {
  BioPtr bio = readBio(bytes);
  PKCS12* p12 = d2i_PKCS12_bio(bio.get(), nullptr);
  PKCS12_free(p12);
  ERR_clear_error();
  return p12 != nullptr;
}

std::string friendlyNameOf(X509* cert) {
  int len = 0;
  const unsigned char* alias = X509_alias_get0(cert, &len);
  return alias != nullptr && len > 0 ? std::string(reinterpret_cast<const char*>(alias), static_cast<size_t>(len))
                                     : std::string();
}

PKCS12Contents readPKCS12(const std::string& bytes, const ZEFPasswordEncryptor& password, bool requireKey) {
  BioPtr bio = readBio(bytes);
  PKCS12* p12 = d2i_PKCS12_bio(bio.get(), nullptr);
  if (p12 == nullptr) fail(__LINE__, zef_err::kDERMalformed, "not a PKCS #12 file");
  ClearPassword pw(password);
  if (PKCS12_mac_present(p12) == 1 && PKCS12_verify_mac(p12, pw.c_str(), pw.length()) != 1) {
    PKCS12_free(p12);
    fail(__LINE__, zef_err::kBadPassphrase, "wrong PKCS #12 password");
  }
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* ca = nullptr;
  int ok = PKCS12_parse(p12, pw.c_str(), &key, &cert, &ca);
  PKCS12_free(p12);
  PKCS12Contents c;
  c.key.reset(key);
  c.cert.reset(cert);
  if (ca != nullptr) {
    c.extraCertificates = static_cast<size_t>(sk_X509_num(ca));
    for (int i = 0; i < sk_X509_num(ca); ++i) c.others.emplace_back(sk_X509_value(ca, i));
    sk_X509_free(ca);  // the certificates are owned by c.others now
  }
  if (c.cert) c.friendlyName = friendlyNameOf(c.cert.get());
  if (ok != 1) fail(__LINE__, zef_err::kBadPassphrase, "wrong PKCS #12 password or unreadable content");
  if (!requireKey) return c;
  if (!c.key) fail(__LINE__, zef_err::kASNMissing, "the PKCS #12 file holds no private key");
  if (!c.cert) fail(__LINE__, zef_err::kASNMissing, "the PKCS #12 file holds no certificate for its key");
  return c;
}

std::string writePKCS12(EVP_PKEY* key, X509* cert, const std::string& friendlyName,
                        const ZEFPasswordEncryptor& password, const std::vector<X509*>& chain) {
  ClearPassword pw(password);
  STACK_OF(X509)* ca = chain.empty() ? nullptr : sk_X509_new_null();
  for (X509* c : chain) sk_X509_push(ca, c);
  PKCS12* p12 = PKCS12_create(pw.c_str(), friendlyName.c_str(), key, cert, ca, NID_aes_256_cbc, NID_aes_256_cbc,
                              PKCS12_DEFAULT_ITER, -1, 0);
  sk_X509_free(ca);  // the certificates stay the caller's
  if (p12 == nullptr) fail(__LINE__, zef_err::kCrypto, "cannot make the PKCS #12 file");
  if (PKCS12_set_mac(p12, pw.c_str(), pw.length(), nullptr, 0, PKCS12_DEFAULT_ITER, EVP_sha256()) != 1) {
    PKCS12_free(p12);
    fail(__LINE__, zef_err::kCrypto, "cannot make the PKCS #12 MAC");
  }
  BioPtr out = memoryBio();
  int ok = i2d_PKCS12_bio(out.get(), p12);
  PKCS12_free(p12);
  if (ok != 1) fail(__LINE__, zef_err::kCrypto, "cannot encode the PKCS #12 file");
  return bioText(out.get());
}

std::string fingerprint(const ZEFBuffer& der, const EVP_MD* md) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(der.getData(), der.getLength(), digest, &n, md, nullptr) != 1) {
    fail(__LINE__, zef_err::kCrypto, "digest failed");
  }
  static const char kHex[] = "0123456789ABCDEF";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    if (i != 0) s += ':';
    s += kHex[digest[i] >> 4];
    s += kHex[digest[i] & 15];
  }
  return s;
}

std::string normaliseFingerprint(const std::string& text) {
  std::string hex;
  for (char c : text) {
    if (c == ':' || c == ' ') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::string();
    hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (hex.size() % 2 != 0) return std::string();
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (i != 0) out += ':';
    out += hex.substr(i, 2);
  }
  return out;
}

std::string nameText(const X509_NAME* name) {
  BioPtr b = memoryBio();
  X509_NAME_print_ex(b.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  return bioText(b.get());
}

std::string displayName(const X509_NAME* name) {
  for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName}) {
    int last = -1;
    for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0; i = X509_NAME_get_index_by_NID(name, nid, i)) {
      last = i;
    }
    if (last >= 0) {
      std::string s = entryText(X509_NAME_get_entry(name, last));
      if (!s.empty()) return s;
    }
  }
  std::string all = nameText(name);
  return all.empty() ? "certificate" : all;
}

int64_t timeOf(const ASN1_TIME* t) {
  if (t == nullptr) return 0;
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  return static_cast<int64_t>(timegm(&tm));
}

std::string serialHex(const ASN1_INTEGER* serial) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
  if (bn == nullptr) return std::string();
  char* hex = BN_bn2hex(bn);
  std::string s = hex != nullptr ? hex : "";
  OPENSSL_free(hex);
  BN_free(bn);
  return s;
}

std::string keyDescription(EVP_PKEY* key) {
  if (key == nullptr) return std::string();
  int id = EVP_PKEY_get_base_id(key);
  if (id == EVP_PKEY_RSA) return "RSA " + std::to_string(EVP_PKEY_get_bits(key));
  if (id == EVP_PKEY_EC) {
    char group[64] = {0};
    size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) == 1) {
      return std::string("EC ") + group;
    }
    return "EC " + std::to_string(EVP_PKEY_get_bits(key));
  }
  const char* name = EVP_PKEY_get0_type_name(key);
  return name != nullptr ? name : "unknown";
}

std::string certificateText(X509* cert) {
  BioPtr b = memoryBio();
  X509_print_ex(b.get(), cert, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB, 0);
  return bioText(b.get());
}

std::string requestText(X509_REQ* req) {
  BioPtr b = memoryBio();
  X509_REQ_print_ex(b.get(), req, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB, 0);
  return bioText(b.get());
}

std::string crlText(X509_CRL* crl) {
  BioPtr b = memoryBio();
  X509_CRL_print_ex(b.get(), crl, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  return bioText(b.get());
}

}  // namespace zefkeydb
