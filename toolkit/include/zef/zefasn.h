// ASN.1 objects and the database records of the toolkit.
//
// Every object keeps the exact DER bytes it was decoded from: certificates,
// CRLs and requests are never re-encoded, and the parts a certificate exposes
// (tbsCertificate, subject, issuer, ...) are objects over its own bytes.
// Decoding is strict DER (see zefder.h); malformed input throws ZEFException
// 579001 (579002 nesting, 579003 size), never reads past its input.
//
// Records (the DER is fixed; version is 1 in what is written):
//   KeyRecord ::= SEQUENCE {
//       version INTEGER, recordID INTEGER (0..4294967295), label UTF8String,
//       flags INTEGER,        -- 1: trusted as a certificate authority; 2: the default key
//       certificate Certificate,
//       privateKey [0] EXPLICIT EncryptedPrivateKeyInfo OPTIONAL }
//   KeyPairRecord ::= SEQUENCE {
//       version INTEGER, recordID INTEGER, label UTF8String,
//       request CertificationRequest, privateKey EncryptedPrivateKeyInfo }
//   CRLRecord ::= SEQUENCE {
//       version INTEGER, recordID INTEGER, label UTF8String, crl CertificateList }
//
// Ownership: records own their parts; containers own the records pushed into
// them. Objects returned by value are copies.
#ifndef ZEF_ZEFASN_H
#define ZEF_ZEFASN_H
#pragma GCC visibility push(default)  // what this header declares is exported by libzef8cms_64.so

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "zef/zefbuffer.h"
#include "zef/zefstring.h"

class ZEFAlgorithmFactory;
class ZEFPasswordEncryptor;

class ZEFASNObject {
 public:
  virtual ~ZEFASNObject();
  static ZEFString getClassName() { return "ZEFASNObject"; }
  virtual ZEFString getTypeName() const = 0;
  // True for the object's own class name and for "ZEFASNObject".
  virtual bool isKindOf(const ZEFString& name) const;

  // Appends the object's complete DER encoding (tag, length, contents).
  virtual void encode(ZEFFastBuffer& out) const = 0;
  // Replaces the object's content by the decoding of exactly [der, der+length).
  // Throws 579001 on malformed input; the object is unchanged then.
  virtual void decode(const uint8_t* der, size_t length) = 0;
  virtual std::unique_ptr<ZEFASNObject> clone() const = 0;

  ZEFBuffer getDER() const;
};

// INTEGER of any length (two's complement, minimal).
class ZEFASNInteger : public ZEFASNObject {
 public:
  ZEFASNInteger();  // 0
  explicit ZEFASNInteger(uint64_t value);
  static ZEFASNInteger fromContent(const uint8_t* content, size_t length);  // two's complement bytes
  static ZEFString getClassName() { return "ZEFASNInteger"; }
  ZEFString getTypeName() const override { return getClassName(); }
  bool isKindOf(const ZEFString& name) const override;
  void encode(ZEFFastBuffer& out) const override;
  void decode(const uint8_t* der, size_t length) override;
  std::unique_ptr<ZEFASNObject> clone() const override;

  const ZEFBuffer& getContent() const { return content_; }
  bool isNegative() const;
  // False when the value is negative or does not fit.
  bool toUInt64(uint64_t& value) const;
  std::string toDecimal() const;
  std::string toHex() const;  // of the content bytes, upper case, ':'-free
  bool operator==(const ZEFASNInteger& o) const { return content_ == o.content_; }

 private:
  ZEFBuffer content_;
};

// The record label: a UTF8String.
class ZEFASNLabelString : public ZEFASNObject {
 public:
  ZEFASNLabelString() = default;
  explicit ZEFASNLabelString(const ZEFString& utf8) : value_(utf8) {}
  static ZEFString getClassName() { return "ZEFASNLabelString"; }
  ZEFString getTypeName() const override { return getClassName(); }
  bool isKindOf(const ZEFString& name) const override;
  void encode(ZEFFastBuffer& out) const override;
  void decode(const uint8_t* der, size_t length) override;
  std::unique_ptr<ZEFASNObject> clone() const override;

  const ZEFString& getValue() const { return value_; }
  void setValue(const ZEFString& v) { value_ = v; }

 private:
  ZEFString value_;
};

// An object that is its exact DER bytes with a known outer tag; the base of
// the structured types below.
class ZEFASNRawObject : public ZEFASNObject {
 public:
  bool isKindOf(const ZEFString& name) const override;
  void encode(ZEFFastBuffer& out) const override;
  const ZEFBuffer& getEncoded() const { return der_; }
  bool isEmpty() const { return der_.isEmpty(); }

 protected:
  // Gives target the bytes of an element that its container's decoding has
  // already checked, without parsing them again.
  static void adopt(ZEFASNRawObject& target, const uint8_t* der, size_t length) { target.der_.set(der, length); }

  ZEFBuffer der_;
};

class ZEFASNBitString : public ZEFASNRawObject {
 public:
  static ZEFString getClassName() { return "ZEFASNBitString"; }
  ZEFString getTypeName() const override { return getClassName(); }
  bool isKindOf(const ZEFString& name) const override;
  void decode(const uint8_t* der, size_t length) override;
  std::unique_ptr<ZEFASNObject> clone() const override;
  unsigned getUnusedBits() const;
  ZEFBuffer getBits() const;  // the content after the unused-bits byte
};

class ZEFASNX500Name : public ZEFASNRawObject {
 public:
  static ZEFString getClassName() { return "ZEFASNX500Name"; }
  ZEFString getTypeName() const override { return getClassName(); }
  bool isKindOf(const ZEFString& name) const override;
  void decode(const uint8_t* der, size_t length) override;
  std::unique_ptr<ZEFASNObject> clone() const override;
  // RFC 4514 text (most significant RDN last reversed to first, as RFC 4514 writes it).
  std::string toString() const;
};

class ZEFASNSubjectPublicKeyInfo : public ZEFASNRawObject {
 public:
  static ZEFString getClassName() { return "ZEFASNSubjectPublicKeyInfo"; }
  ZEFString getTypeName() const override { return getClassName(); }
  bool isKindOf(const ZEFString& name) const override;
  void decode(const uint8_t* der, size_t length) override;
  std::unique_ptr<ZEFASNObject> clone() const override;
};

class ZEFASNTBSCertificate : public ZEFASNRawObject {
 public:
  static ZEFString getClassName() { return "ZEFASNTBSCertificate"; }
  ZEFString getTypeName() const override { return getClassName(); }
  bool isKindOf(const ZEFString& name) const override;
  void decode(const uint8_t* der, size_t length) override;
  std::unique_ptr<ZEFASNObject> clone() const override;
};

class ZEFASNCertificate : public ZEFASNRawObject {
 public:
  static ZEFString getClassName() { return "ZEFASNCertificate"; }
  ZEFString getTypeName() const override { return getClassName(); }
  bool isKindOf(const ZEFString& name) const override;
  void decode(const uint8_t* der, size_t length) override;
  std::unique_ptr<ZEFASNObject> clone() const override;

  ZEFASNTBSCertificate getTBSCertificate() const;
  ZEFASNBitString getSignatureValue() const;
  ZEFASNInteger getSerialNumber() const;
  ZEFASNX500Name getIssuer() const;
  ZEFASNX500Name getSubject() const;
  ZEFASNSubjectPublicKeyInfo getSubjectPublicKeyInfo() const;
  // Validity as seconds since 1970 (UTCTime / GeneralizedTime).
  int64_t getNotBefore() const;
  int64_t getNotAfter() const;

  // Where a part's whole DER (tag, length, content; the serial number as the
  // INTEGER it was found as) lies in the certificate's own bytes, so that it
  // can be digested in place; valid while the certificate is neither changed
  // nor destroyed. Throws like the getters for an empty certificate.
  enum class Part { TBSCertificate, SignatureValue, SerialNumber, Issuer, Subject, SubjectPublicKeyInfo };
  struct Bytes {
    const uint8_t* data;
    size_t length;
  };
  Bytes getPartBytes(Part part) const;

 private:
  // Where decoding found the parts, as offsets into der_, so that the
  // getters slice them out instead of parsing the certificate again.
  struct Span {
    size_t offset = 0;
    size_t length = 0;
  };
  template <class Part>
  Part slice(const Span& span) const;

  Span tbs_, signature_, serial_, serialContent_, issuer_, subject_, spki_;
  int64_t notBefore_ = 0;
  int64_t notAfter_ = 0;
};

class ZEFASNIssuerAndSerialNumber : public ZEFASNRawObject {
 public:
  ZEFASNIssuerAndSerialNumber() = default;
  ZEFASNIssuerAndSerialNumber(const ZEFASNX500Name& issuer, const ZEFASNInteger& serial);
  static ZEFString getClassName() { return "ZEFASNIssuerAndSerialNumber"; }
  ZEFString getTypeName() const override { return getClassName(); }
  bool isKindOf(const ZEFString& name) const override;
  void decode(const uint8_t* der, size_t length) override;
  std::unique_ptr<ZEFASNObject> clone() const override;
};

class ZEFASNTBSCertList : public ZEFASNRawObject {
 public:
  static ZEFString getClassName() { return "ZEFASNTBSCertList"; }
  ZEFString getTypeName() const override { return getClassName(); }
  bool isKindOf(const ZEFString& name) const override;
  void decode(const uint8_t* der, size_t length) override;
  std::unique_ptr<ZEFASNObject> clone() const override;
};

// CertificateList (a CRL).
class ZEFASNCertificateList : public ZEFASNRawObject {
 public:
  static ZEFString getClassName() { return "ZEFASNCertificateList"; }
  ZEFString getTypeName() const override { return getClassName(); }
  bool isKindOf(const ZEFString& name) const override;
  void decode(const uint8_t* der, size_t length) override;
  std::unique_ptr<ZEFASNObject> clone() const override;

  ZEFASNTBSCertList getTBSCertList() const;
  ZEFASNBitString getSignatureValue() const;
  ZEFASNX500Name getIssuer() const;
  int64_t getThisUpdate() const;
  int64_t getNextUpdate() const;  // 0 when absent
};

// CertificationRequest (PKCS #10).
class ZEFASNCertificationRequest : public ZEFASNRawObject {
 public:
  static ZEFString getClassName() { return "ZEFASNCertificationRequest"; }
  ZEFString getTypeName() const override { return getClassName(); }
  bool isKindOf(const ZEFString& name) const override;
  void decode(const uint8_t* der, size_t length) override;
  std::unique_ptr<ZEFASNObject> clone() const override;

  ZEFASNX500Name getSubject() const;
  ZEFASNSubjectPublicKeyInfo getSubjectPublicKeyInfo() const;
};

// EncryptedPrivateKeyInfo (PKCS #8). The only form in which a private key is
// ever held by a record.
class ZEFASNEncryptedPrivateKeyInfo : public ZEFASNRawObject {
 public:
  static ZEFString getClassName() { return "ZEFASNEncryptedPrivateKeyInfo"; }
  ZEFString getTypeName() const override { return getClassName(); }
  bool isKindOf(const ZEFString& name) const override;
  void decode(const uint8_t* der, size_t length) override;
  std::unique_ptr<ZEFASNObject> clone() const override;

  // Encrypts a private key given as PEM or DER (clear PKCS #8, or a
  // traditional/encrypted PEM whose passphrase is inputPassphrase) under
  // passphrase: PBES2, PBKDF2-HMAC-SHA256, AES-256-CBC.
  // Throws 579021 when an encrypted input does not decrypt, 579020 otherwise.
  static ZEFASNEncryptedPrivateKeyInfo encrypt(const ZEFBuffer& keyPemOrDer, const ZEFPasswordEncryptor& passphrase,
                                               const ZEFPasswordEncryptor* inputPassphrase = nullptr);
  // The clear PKCS #8 PrivateKeyInfo DER (a self-wiping buffer). 579021 for a
  // wrong passphrase.
  ZEFBuffer decrypt(const ZEFPasswordEncryptor& passphrase) const;
};

// The public half and the encrypted private half of a pending key pair.
class ZEFASNKeyPair {
 public:
  const ZEFASNCertificationRequest& getRequest() const { return request_; }
  ZEFASNCertificationRequest& getRequest() { return request_; }
  const ZEFASNEncryptedPrivateKeyInfo& getPrivateKey() const { return privateKey_; }
  ZEFASNEncryptedPrivateKeyInfo& getPrivateKey() { return privateKey_; }
  ZEFASNSubjectPublicKeyInfo getSubjectPublicKeyInfo() const { return request_.getSubjectPublicKeyInfo(); }

 private:
  ZEFASNCertificationRequest request_;
  ZEFASNEncryptedPrivateKeyInfo privateKey_;
};

// Common parts of the three records: version, record identifier and label.
class ZEFASNRecord : public ZEFASNObject {
 public:
  bool isKindOf(const ZEFString& name) const override;
  const ZEFASNInteger& getVersion() const { return version_; }
  const ZEFASNInteger& getRecordID() const { return recordID_; }
  void setRecordID(const ZEFASNInteger& id) { recordID_ = id; }
  const ZEFASNLabelString& getLabel() const { return label_; }
  void setLabel(const ZEFASNLabelString& label) { label_ = label; }
  // Writes the record's fields, one a line; never a clear key.
  virtual std::ostream& dump(std::ostream& out) const = 0;

 protected:
  ZEFASNInteger version_{1};
  ZEFASNInteger recordID_;
  ZEFASNLabelString label_;
};

class ZEFASNKeyRecord : public ZEFASNRecord {
 public:
  enum Flags : uint32_t { Trusted = 1, DefaultKey = 2 };
  static ZEFString getClassName() { return "ZEFASNKeyRecord"; }
  ZEFString getTypeName() const override { return getClassName(); }
  bool isKindOf(const ZEFString& name) const override;
  void encode(ZEFFastBuffer& out) const override;
  void decode(const uint8_t* der, size_t length) override;
  std::unique_ptr<ZEFASNObject> clone() const override;
  std::ostream& dump(std::ostream& out) const override;

  uint32_t getFlags() const { return flags_; }
  void setFlags(uint32_t f) { flags_ = f; }
  const ZEFASNCertificate& getCertificate() const { return certificate_; }
  void setCertificate(const ZEFASNCertificate& c) { certificate_ = c; }
  bool hasPrivateKey() const { return hasPrivateKey_; }
  const ZEFASNEncryptedPrivateKeyInfo& getPrivateKey() const { return privateKey_; }
  void setPrivateKey(const ZEFASNEncryptedPrivateKeyInfo& k) {
    privateKey_ = k;
    hasPrivateKey_ = true;
  }
  void clearPrivateKey() {
    privateKey_ = ZEFASNEncryptedPrivateKeyInfo();
    hasPrivateKey_ = false;
  }

 private:
  uint32_t flags_ = 0;
  ZEFASNCertificate certificate_;
  bool hasPrivateKey_ = false;
  ZEFASNEncryptedPrivateKeyInfo privateKey_;
};

class ZEFASNKeyPairRecord : public ZEFASNRecord {
 public:
  static ZEFString getClassName() { return "ZEFASNKeyPairRecord"; }
  ZEFString getTypeName() const override { return getClassName(); }
  bool isKindOf(const ZEFString& name) const override;
  void encode(ZEFFastBuffer& out) const override;
  void decode(const uint8_t* der, size_t length) override;
  std::unique_ptr<ZEFASNObject> clone() const override;
  std::ostream& dump(std::ostream& out) const override;

  const ZEFASNKeyPair& getKeyPair() const { return keyPair_; }
  ZEFASNKeyPair& getKeyPair() { return keyPair_; }

 private:
  ZEFASNKeyPair keyPair_;
};

class ZEFASNCRLRecord : public ZEFASNRecord {
 public:
  static ZEFString getClassName() { return "ZEFASNCRLRecord"; }
  ZEFString getTypeName() const override { return getClassName(); }
  bool isKindOf(const ZEFString& name) const override;
  void encode(ZEFFastBuffer& out) const override;
  void decode(const uint8_t* der, size_t length) override;
  std::unique_ptr<ZEFASNObject> clone() const override;
  std::ostream& dump(std::ostream& out) const override;

  const ZEFASNCertificateList& getCRL() const { return crl_; }
  void setCRL(const ZEFASNCertificateList& c) { crl_ = c; }

 private:
  ZEFASNCertificateList crl_;
};

// A container that owns the records pushed into it.
template <class Record>
class ZEFASNRecordContainer {
 public:
  ZEFASNRecordContainer() = default;
  ZEFASNRecordContainer(const ZEFASNRecordContainer&) = delete;
  ZEFASNRecordContainer& operator=(const ZEFASNRecordContainer&) = delete;
  virtual ~ZEFASNRecordContainer();  // in the library, for the three records

  // Takes ownership; a null pointer is ignored.
  void push(Record* r) {
    if (r != nullptr) records_.emplace_back(r);
  }
  size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  Record& operator[](size_t i) { return *records_[i]; }
  const Record& operator[](size_t i) const { return *records_[i]; }
  // Gives up ownership of record i (its place stays, empty).
  Record* release(size_t i) { return records_[i].release(); }

 private:
  std::vector<std::unique_ptr<Record>> records_;
};

// Instantiated once, in the toolkit library, with their vtables.
extern template class ZEFASNRecordContainer<ZEFASNKeyRecord>;
extern template class ZEFASNRecordContainer<ZEFASNKeyPairRecord>;
extern template class ZEFASNRecordContainer<ZEFASNCRLRecord>;

class ZEFASNKeyRecordContainer : public ZEFASNRecordContainer<ZEFASNKeyRecord> {
 public:
  ~ZEFASNKeyRecordContainer() override;
};
class ZEFASNKeyPairRecordContainer : public ZEFASNRecordContainer<ZEFASNKeyPairRecord> {
 public:
  ~ZEFASNKeyPairRecordContainer() override;
};
class ZEFASNCRLRecordContainer : public ZEFASNRecordContainer<ZEFASNCRLRecord> {
 public:
  ~ZEFASNCRLRecordContainer() override;
};

// DER conversions.
class ZEFASNUtility {
 public:
  static ZEFBuffer getDEREncoding(const ZEFASNObject& object);
  // Decodes der into target (replacing its content). Throws 579001.
  static void setDEREncoding(ZEFASNObject& target, const ZEFBuffer& der);
  static void setDEREncoding(ZEFASNObject& target, const uint8_t* der, size_t length);
  // SEQUENCE { issuer Name, serialNumber INTEGER } from the certificate's own elements.
  static ZEFASNIssuerAndSerialNumber getIssuerAndSerialNumber(const ZEFASNCertificate& cert);
  // The DER of every PEM block with the given label ("CERTIFICATE", "X509 CRL",
  // "CERTIFICATE REQUEST", ...) in text, in order. Malformed base64: 579022.
  static std::vector<ZEFBuffer> decodePEM(const std::string& text, const char* label);
  static std::string encodePEM(const ZEFBuffer& der, const char* label);
};

// What the database storages need of the ASN.1 objects.
class ZEFDBUtility {
 public:
  // Checked down-casts; an object of another type throws 579010.
  static const ZEFASNInteger& downcastInteger(const ZEFASNObject& o);
  static const ZEFASNLabelString& downcastLabelString(const ZEFASNObject& o);
  static const ZEFASNBitString& downcastBitString(const ZEFASNObject& o);
  static const ZEFASNTBSCertificate& downcastTBSCertificate(const ZEFASNObject& o);
  static const ZEFASNIssuerAndSerialNumber& downcastIssuerAndSerialNumber(const ZEFASNObject& o);
  static const ZEFASNX500Name& downcastX500name(const ZEFASNObject& o);
  static const ZEFASNSubjectPublicKeyInfo& downcastSubjectPublicKeyInfo(const ZEFASNObject& o);
  static const ZEFASNTBSCertList& downcastTBSCertList(const ZEFASNObject& o);

  // The value, which must lie in 0..4294967295 (else 579011).
  static uint32_t asnToRecordID(const ZEFASNInteger& i);
  static ZEFASNInteger recordIDToASN(uint32_t id);
  // The label's UTF-8 bytes, no terminator.
  static ZEFBuffer asnToLabelBuffer(const ZEFASNLabelString& label);
  // SHA-1 over the object's complete DER encoding (tag, length, contents),
  // with a digest object from the factory (none: ZEFException 579020).
  static ZEFBuffer getSHA1Digest(const ZEFASNObject& o, const ZEFAlgorithmFactory& factory);
};

#pragma GCC visibility pop
#endif  // ZEF_ZEFASN_H
