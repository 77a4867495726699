// The abstract database manager and table iterator that database plug-ins
// implement. The host obtains a manager from a plug-in's registered factory
// (given the address of a ZEFDBConnectInfo) and owns it.
//
// Records passed in stay the caller's (the manager writes the record
// identifier it assigned into them); records and containers returned are new
// and the caller's. Failures are thrown as ZEFDBException.
#ifndef ZEF_ZEFDBMANAGER_H
#define ZEF_ZEFDBMANAGER_H
#pragma GCC visibility push(default)  // what this header declares is exported by libzef8cms_64.so

#include <cstdint>

#include "zef/zefasn.h"
#include "zef/zefpassword.h"
#include "zef/zefstring.h"

// Lookup kinds: a 32-bit number; the two types select the two overloads.
enum class UniqueIndexKind : uint32_t {};
enum class MultiIndexKind : uint32_t {};

// The kinds each table accepts.
namespace ZEFDBKeyKind {
constexpr UniqueIndexKind RecordID{0};
constexpr UniqueIndexKind Label{1};
constexpr UniqueIndexKind Signature{2};              // BIT STRING: the certificate's signature value
constexpr UniqueIndexKind TBSCertificate{3};         // the to-be-signed certificate
constexpr UniqueIndexKind IssuerAndSerialNumber{4};  // IssuerAndSerialNumber
constexpr MultiIndexKind All{0};
constexpr MultiIndexKind SubjectName{1};           // X.500 name
constexpr MultiIndexKind SubjectPublicKeyInfo{2};  // subject public key info
}  // namespace ZEFDBKeyKind
namespace ZEFDBKeyPairKind {
constexpr UniqueIndexKind RecordID{0};
constexpr UniqueIndexKind Label{1};
constexpr UniqueIndexKind SubjectPublicKeyInfo{2};
constexpr MultiIndexKind All{0};
}  // namespace ZEFDBKeyPairKind
namespace ZEFDBCRLKind {
constexpr UniqueIndexKind RecordID{0};
constexpr UniqueIndexKind Label{1};
constexpr UniqueIndexKind Signature{2};    // BIT STRING: the CRL's signature value
constexpr UniqueIndexKind TBSCertList{3};  // the to-be-signed CRL
constexpr MultiIndexKind All{0};
constexpr MultiIndexKind IssuerName{1};  // X.500 name
}  // namespace ZEFDBCRLKind

// The lookups a program offers by name to find the records of a certificate
// it is given (zefkeydb's `find --by NAME`): for each name, the table, the
// lookup kind (unique when `unique`, else multi) and the part of the
// certificate the lookup takes. A name may stand for lookups in several
// tables ("public-key": the keys that have it and the key pair that has it).
// Compile-time data only: nothing here is a symbol of the library.
namespace ZEFDBLookup {
enum class Table : uint8_t { Key, KeyPair, CRL };
enum class From : uint8_t {
  Subject,
  SubjectPublicKeyInfo,
  IssuerAndSerialNumber,
  TBSCertificate,
  SignatureValue,
  Issuer
};
struct ByName {
  const char* name;
  Table table;
  bool unique;
  uint32_t kind;
  From from;
};
constexpr ByName kByName[] = {
    {"subject", Table::Key, false, uint32_t(ZEFDBKeyKind::SubjectName), From::Subject},
    {"public-key", Table::Key, false, uint32_t(ZEFDBKeyKind::SubjectPublicKeyInfo), From::SubjectPublicKeyInfo},
    {"public-key", Table::KeyPair, true, uint32_t(ZEFDBKeyPairKind::SubjectPublicKeyInfo), From::SubjectPublicKeyInfo},
    {"issuer-serial", Table::Key, true, uint32_t(ZEFDBKeyKind::IssuerAndSerialNumber), From::IssuerAndSerialNumber},
    {"tbs", Table::Key, true, uint32_t(ZEFDBKeyKind::TBSCertificate), From::TBSCertificate},
    {"signature", Table::Key, true, uint32_t(ZEFDBKeyKind::Signature), From::SignatureValue},
    {"issuer", Table::CRL, false, uint32_t(ZEFDBCRLKind::IssuerName), From::Issuer},
};
}  // namespace ZEFDBLookup

class ZEFDBIterator {
 public:
  virtual ~ZEFDBIterator();
  virtual bool isKindOf(const ZEFString& name) const = 0;
  virtual ZEFString getTypeName() const = 0;
};

class ZEFDBManager {
 public:
  virtual ~ZEFDBManager();
  virtual ZEFDBManager* duplicate() = 0;

  virtual ZEFDBIterator* getKeyIterator() = 0;
  virtual ZEFDBIterator* getKeyPairIterator() = 0;
  virtual ZEFDBIterator* getCRLIterator() = 0;
  virtual ZEFASNKeyRecord* getKeyNextRecord(ZEFDBIterator& iter) = 0;
  virtual ZEFASNKeyPairRecord* getKeyPairNextRecord(ZEFDBIterator& iter) = 0;
  virtual ZEFASNCRLRecord* getCRLNextRecord(ZEFDBIterator& iter) = 0;

  virtual ZEFASNKeyRecord* getKeyByIndex(UniqueIndexKind kind, const ZEFASNObject& key) = 0;
  virtual ZEFASNKeyPairRecord* getKeyPairByIndex(UniqueIndexKind kind, const ZEFASNObject& key) = 0;
  virtual ZEFASNCRLRecord* getCRLByIndex(UniqueIndexKind kind, const ZEFASNObject& key) = 0;
  virtual ZEFASNKeyRecordContainer* getKeyByIndex(MultiIndexKind kind, const ZEFASNObject& key) = 0;
  virtual ZEFASNKeyPairRecordContainer* getKeyPairByIndex(MultiIndexKind kind, const ZEFASNObject& key) = 0;
  virtual ZEFASNCRLRecordContainer* getCRLByIndex(MultiIndexKind kind, const ZEFASNObject& key) = 0;

  virtual uint32_t getKeyCountByIndex(UniqueIndexKind kind, const ZEFASNObject& key) = 0;
  virtual uint32_t getKeyPairCountByIndex(UniqueIndexKind kind, const ZEFASNObject& key) = 0;
  virtual uint32_t getCRLCountByIndex(UniqueIndexKind kind, const ZEFASNObject& key) = 0;
  virtual uint32_t getKeyCountByIndex(MultiIndexKind kind, const ZEFASNObject& key) = 0;
  virtual uint32_t getKeyPairCountByIndex(MultiIndexKind kind, const ZEFASNObject& key) = 0;
  virtual uint32_t getCRLCountByIndex(MultiIndexKind kind, const ZEFASNObject& key) = 0;

  virtual void insertKey(ZEFASNKeyRecord& record) = 0;
  virtual void insertKeyPair(ZEFASNKeyPairRecord& record) = 0;
  virtual void insertCRL(ZEFASNCRLRecord& record) = 0;
  virtual void updateKeyByIndex(UniqueIndexKind kind, ZEFASNKeyRecord& record) = 0;
  virtual void updateKeyPairByIndex(UniqueIndexKind kind, ZEFASNKeyPairRecord& record) = 0;
  virtual void updateCRLByIndex(UniqueIndexKind kind, ZEFASNCRLRecord& record) = 0;
  virtual bool deleteKeyByIndex(UniqueIndexKind kind, const ZEFASNObject& key) = 0;
  virtual bool deleteKeyPairByIndex(UniqueIndexKind kind, const ZEFASNObject& key) = 0;
  virtual bool deleteCRLByIndex(UniqueIndexKind kind, const ZEFASNObject& key) = 0;
  virtual uint32_t deleteKeyByIndex(MultiIndexKind kind, const ZEFASNObject& key) = 0;
  virtual uint32_t deleteKeyPairByIndex(MultiIndexKind kind, const ZEFASNObject& key) = 0;
  virtual uint32_t deleteCRLByIndex(MultiIndexKind kind, const ZEFASNObject& key) = 0;

  virtual bool isKeyEnabled() = 0;
  virtual bool isKeyPairEnabled() = 0;
  virtual bool isCRLEnabled() = 0;
  virtual void enableKey() = 0;
  virtual void enableKeyPair() = 0;
  virtual void enableCRL() = 0;

  virtual int getDBVersion() = 0;
  virtual bool hasDBPasswordExpired() = 0;
  virtual uint32_t getDBPasswordExpirationTime() = 0;
  virtual void setDBPasswordExpirationTime(uint32_t time) = 0;
  virtual void setDBPassword(const ZEFPasswordEncryptor& oldPassword, const ZEFPasswordEncryptor& newPassword,
                             uint32_t expirationTime) = 0;
  virtual ZEFString getDBLabel() = 0;
  virtual void setDBLabel(const ZEFString& label) = 0;
  virtual void deleteDBOnDisconnect() = 0;

  virtual bool isKindOf(const ZEFString& className) const;
  virtual ZEFString getTypeName() const;
  static ZEFString getClassName() { return "ZEFDBManager"; }
};

#pragma GCC visibility pop
#endif  // ZEF_ZEFDBMANAGER_H
