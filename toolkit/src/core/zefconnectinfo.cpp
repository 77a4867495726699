// Connection descriptions.
#include "zef/zefconnectinfo.h"

// Describes how to reach a database: name, password, connect type, access mode and, optionally, an
// algorithm factory. The base class carries the shared fields, and FILE, STRING and OBJECT add
// what their kind of storage needs. A given factory is duplicated, so the caller's object need not
// outlive the description; with none, getAlgorithmFactory() falls back to the default. Through
// copy(), code holding only a base pointer can duplicate the concrete kind.
ZEFDBConnectInfo::ZEFDBConnectInfo(const ZEFConstString& name, const ZEFPasswordEncryptor& password, int connectType,
                                   int accessMode, const ZEFAlgorithmFactory* factory)
    : name_(name),
      password_(password),
      connectType_(connectType),
      accessMode_(accessMode),
      factory_(factory != nullptr ? new ZEFAlgorithmFactory(*factory) : nullptr) {}

// Spelled out because factory_ needs a duplicate of its own, not a shared pointer. A field added
// to the class must be added here too, or copies will silently lose it.
ZEFDBConnectInfo::ZEFDBConnectInfo(const ZEFDBConnectInfo& other)
    : name_(other.name_),
      password_(other.password_),
      connectType_(other.connectType_),
      accessMode_(other.accessMode_),
      keySuffix_(other.keySuffix_),
      keyPairSuffix_(other.keyPairSuffix_),
      crlSuffix_(other.crlSuffix_),
      factory_(other.factory_ != nullptr ? new ZEFAlgorithmFactory(*other.factory_) : nullptr),
      version6_(other.version6_) {}

ZEFDBConnectInfo::~ZEFDBConnectInfo() = default;

bool ZEFDBConnectInfo::isKindOf(const ZEFString& className) const { return className == getClassName(); }

const ZEFAlgorithmFactory& ZEFDBConnectInfo::getAlgorithmFactory() const {
  return factory_ != nullptr ? *factory_ : ZEFAlgorithmFactory::getDefault();
}

// --- FILE ---------------------------------------------------------------------

ZEFDBConnectInfo::FILE::FILE(const ZEFConstString& baseName, const ZEFPasswordEncryptor& password, int connectType,
                             int accessMode, const ZEFConstString& keySuffix, const ZEFConstString& keyPairSuffix,
                             const ZEFConstString& crlSuffix, const ZEFAlgorithmFactory* factory)
    : ZEFDBConnectInfo(baseName, password, connectType, accessMode, factory) {
  // Assigned in the body because the suffixes are base class members, which a derived initialiser
  // list cannot name.
  keySuffix_ = keySuffix;
  keyPairSuffix_ = keyPairSuffix;
  crlSuffix_ = crlSuffix;
}

// The new object belongs to the caller.
ZEFDBConnectInfo* ZEFDBConnectInfo::FILE::copy() const { return new FILE(*this); }

bool ZEFDBConnectInfo::FILE::isKindOf(const ZEFString& className) const {
  return className == getClassName() || ZEFDBConnectInfo::isKindOf(className);
}

// --- STRING -------------------------------------------------------------------

ZEFDBConnectInfo::STRING::STRING(const ZEFConstString& name, ZEFString& image, const ZEFPasswordEncryptor& password,
                                 int connectType, int accessMode, const ZEFAlgorithmFactory* factory)
    : ZEFDBConnectInfo(name, password, connectType, accessMode, factory), image_(&image) {}

// Both objects then point at the same image string, which the caller owns and must keep alive as
// long as either uses it.
ZEFDBConnectInfo* ZEFDBConnectInfo::STRING::copy() const { return new STRING(*this); }

// Tries this class's name first, then falls back to the base class test.
bool ZEFDBConnectInfo::STRING::isKindOf(const ZEFString& className) const {
  return className == getClassName() || ZEFDBConnectInfo::isKindOf(className);
}

// --- OBJECT -------------------------------------------------------------------

ZEFDBConnectInfo::OBJECT::OBJECT(const ZEFConstString& name, const ZEFPasswordEncryptor& password, int connectType,
                                 int accessMode)
    : ZEFDBConnectInfo(name, password, connectType, accessMode, nullptr) {}

ZEFDBConnectInfo* ZEFDBConnectInfo::OBJECT::copy() const { return new OBJECT(*this); }

bool ZEFDBConnectInfo::OBJECT::isKindOf(const ZEFString& className) const {
  return className == getClassName() || ZEFDBConnectInfo::isKindOf(className);
}
