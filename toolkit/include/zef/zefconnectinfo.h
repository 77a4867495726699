// Connection descriptions: what a host hands to a database plug-in.
//
// Kinds: FILE (three companion files: a base name and three suffixes),
// STRING (an image in a string the caller owns; the description refers to it
// and does not copy it) and OBJECT (reserved; no plug-in here accepts it).
// Each kind answers isKindOf for its class name ("ZEFDBConnectInfo::FILE",
// "ZEFDBConnectInfo::STRING", "ZEFDBConnectInfo::OBJECT") and for the base's.
//
// Connect types: 0 and 2 create a new database, 1 and 3 open one; 2 and 3 ask
// for version-4 files and 3 refuses older ones. The version-6 request makes
// new files of version 6. Access mode 1 is read-write; anything else read-only.
#ifndef ZEF_ZEFCONNECTINFO_H
#define ZEF_ZEFCONNECTINFO_H
#pragma GCC visibility push(default)  // what this header declares is exported by libzef8cms_64.so

#include <memory>

#include "zef/zefcrypto.h"
#include "zef/zefpassword.h"
#include "zef/zefstring.h"

class ZEFDBConnectInfo {
 public:
  enum AccessMode { ReadOnly = 0, ReadWrite = 1 };
  enum ConnectType { CreateV3 = 0, OpenV3 = 1, CreateV4 = 2, OpenV4 = 3 };

  virtual ~ZEFDBConnectInfo();
  // Copied only through copy() (and by the kinds' own copy constructors).
  ZEFDBConnectInfo& operator=(const ZEFDBConnectInfo&) = delete;
  // A new, independent copy with the same settings (owned by the caller); a
  // copied STRING description refers to the same image.
  virtual ZEFDBConnectInfo* copy() const = 0;
  static ZEFString getClassName() { return "ZEFDBConnectInfo"; }
  virtual ZEFString getTypeName() const = 0;
  virtual bool isKindOf(const ZEFString& className) const;

  const ZEFConstString& getName() const { return name_; }
  const ZEFPasswordEncryptor& getPassword() const { return password_; }
  void setLogicalDBPassword(const ZEFPasswordEncryptor& password) { password_ = password; }
  int getConnectType() const { return connectType_; }
  int getAccessMode() const { return accessMode_; }
  const ZEFConstString& getKeySuffix() const { return keySuffix_; }
  const ZEFConstString& getKeyPairSuffix() const { return keyPairSuffix_; }
  const ZEFConstString& getCRLSuffix() const { return crlSuffix_; }
  // The description's factory, or the toolkit's default when it was given none.
  const ZEFAlgorithmFactory& getAlgorithmFactory() const;
  bool hasAlgorithmFactory() const { return factory_ != nullptr; }
  bool getVersion6Requested() const { return version6_; }
  void setVersion6Requested(bool on) { version6_ = on; }
  // The image of a STRING description; null for the other kinds.
  virtual ZEFString* getImage() const { return nullptr; }

  class FILE;
  class STRING;
  class OBJECT;

 protected:
  ZEFDBConnectInfo(const ZEFConstString& name, const ZEFPasswordEncryptor& password, int connectType, int accessMode,
                   const ZEFAlgorithmFactory* factory);
  ZEFDBConnectInfo(const ZEFDBConnectInfo& other);

  ZEFConstString name_;
  ZEFPasswordEncryptor password_;
  int connectType_;
  int accessMode_;
  ZEFConstString keySuffix_;
  ZEFConstString keyPairSuffix_;
  ZEFConstString crlSuffix_;
  std::unique_ptr<ZEFAlgorithmFactory> factory_;  // a copy of the caller's, or null
  bool version6_ = false;
};

class ZEFDBConnectInfo::FILE : public ZEFDBConnectInfo {
 public:
  FILE(const ZEFConstString& baseName, const ZEFPasswordEncryptor& password, int connectType, int accessMode,
       const ZEFConstString& keySuffix, const ZEFConstString& keyPairSuffix, const ZEFConstString& crlSuffix,
       const ZEFAlgorithmFactory* factory = nullptr);
  ZEFDBConnectInfo* copy() const override;
  static ZEFString getClassName() { return "ZEFDBConnectInfo::FILE"; }
  ZEFString getTypeName() const override { return getClassName(); }
  bool isKindOf(const ZEFString& className) const override;
};

class ZEFDBConnectInfo::STRING : public ZEFDBConnectInfo {
 public:
  STRING(const ZEFConstString& name, ZEFString& image, const ZEFPasswordEncryptor& password, int connectType,
         int accessMode, const ZEFAlgorithmFactory* factory = nullptr);
  ZEFDBConnectInfo* copy() const override;
  static ZEFString getClassName() { return "ZEFDBConnectInfo::STRING"; }
  ZEFString getTypeName() const override { return getClassName(); }
  bool isKindOf(const ZEFString& className) const override;
  ZEFString* getImage() const override { return image_; }

 private:
  ZEFString* image_;
};

class ZEFDBConnectInfo::OBJECT : public ZEFDBConnectInfo {
 public:
  OBJECT(const ZEFConstString& name, const ZEFPasswordEncryptor& password, int connectType, int accessMode);
  ZEFDBConnectInfo* copy() const override;
  static ZEFString getClassName() { return "ZEFDBConnectInfo::OBJECT"; }
  ZEFString getTypeName() const override { return getClassName(); }
  bool isKindOf(const ZEFString& className) const override;
};

#pragma GCC visibility pop
#endif  // ZEF_ZEFCONNECTINFO_H
