#include "filedbheaderv6.h"

#include <cstring>
#include <memory>

#include "filedbbinaryfile.h"
#include "zef/zeferrors.h"
#include "zef/zefexception.h"
#include "zef/zeftrace.h"

namespace {

const char kSourcePath[] = "./dbfile/src/filedbheaderv6";

std::unique_ptr<ZEFDigest> makeDigest(const ZEFAlgorithmFactory& factory, const ZEFPasswordEncryptor& password,
                                      int line) {
  std::unique_ptr<ZEFDigest> d = factory.makeKeyedDigest48(password);
  if (!d) throw ZEFDBException(kSourcePath, line, zef_err::kNoHash);
  d->reset();
  return d;
}

}  // namespace

FileDBHeaderV6::FileDBHeaderV6(const ZEFAlgorithmFactory& f) : factory(f) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBHeaderV6::ctor");
  setMajorVersionNumber(kMajorVersion);
}

FileDBHeaderV6::FileDBHeaderV6(const ZEFAlgorithmFactory& f, FileDBBinaryFile& file) : factory(f) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBHeaderV6::ctor");
  file.setPosition(0);
  readCommonPart(file);
  passwordHeaderHash.resize(kHashSize);
  passwordDatabaseHash.resize(kHashSize);
  uint64_t n = kHashSize;
  file.read(passwordHeaderHash.getData(), n);
  file.read(passwordDatabaseHash.getData(), n);
}

FileDBHeaderV6::FileDBHeaderV6(const FileDBHeaderV6& other, const ZEFAlgorithmFactory& f)
    : FileDBHeader(other),
      factory(f),
      passwordHeaderHash(other.passwordHeaderHash),
      passwordDatabaseHash(other.passwordDatabaseHash) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBHeaderV6::ctor");
}

FileDBHeaderV6::~FileDBHeaderV6() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBHeaderV6::dtor");
}

FileDBHeaderV6& FileDBHeaderV6::operator=(const FileDBHeaderV6& other) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBHeaderV6::operator=");
  if (&other != this) {
    FileDBHeader::operator=(other);
    passwordHeaderHash = other.passwordHeaderHash;
    passwordDatabaseHash = other.passwordDatabaseHash;
  }
  return *this;
}

void FileDBHeaderV6::setPasswordHeaderHash(const ZEFPasswordEncryptor& password) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBHeaderV6::setPasswordHeaderHash");
  setRandomLabel(&factory);
  const ZEFBuffer hash = computePasswordHeaderHash(password);
  passwordHeaderHash.set(hash.getData(), hash.getLength() < kHashSize ? hash.getLength() : kHashSize);
}

void FileDBHeaderV6::setPasswordDatabaseHash(FileDBBinaryFile& file, const ZEFPasswordEncryptor& password) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBHeaderV6::setPasswordDatabaseHash");
  const ZEFBuffer hash = computePasswordDatabaseHash(file, password);
  passwordDatabaseHash.set(hash.getData(), hash.getLength() < kHashSize ? hash.getLength() : kHashSize);
}

ZEFBuffer FileDBHeaderV6::getPasswordHeaderHash() const {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBHeaderV6::getPasswordHeaderHash");
  return passwordHeaderHash.toBuffer();
}

ZEFBuffer FileDBHeaderV6::getPasswordDatabaseHash() const {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBHeaderV6::getPasswordDatabaseHash");
  return passwordDatabaseHash.toBuffer();
}

uint32_t FileDBHeaderV6::getSize() const {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBHeaderV6::getSize");
  return static_cast<uint32_t>(kCommonSize + passwordHeaderHash.getLength() + passwordDatabaseHash.getLength());
}

void FileDBHeaderV6::persist(FileDBBinaryFile& file) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBHeaderV6::persist");
  // One write of the whole header: a process killed while committing
  // leaves either the old header or the new one, never a common part
  // without the hashes that go with it.
  ZEFFastBuffer image(getBuffer(), kCommonSize);
  image.append(passwordHeaderHash.getData(), passwordHeaderHash.getLength());
  image.append(passwordDatabaseHash.getData(), passwordDatabaseHash.getLength());
  file.setPosition(0);
  const uint64_t length = image.getLength();
  file.write(image.getData(), length);
}

void FileDBHeaderV6::validateMajorVersion() const {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBHeaderV6::validateMajorVersion");
  if (getMajorVersionNumber() != kMajorVersion) throw ZEFDBException(kSourcePath, __LINE__, zef_err::kBadVersion);
}

void FileDBHeaderV6::validatePasswordHeaderHash(const ZEFPasswordEncryptor& password) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBHeaderV6::validatePasswordHeaderHash");
  const ZEFBuffer computed = computePasswordHeaderHash(password);
  if (!sameBytes(passwordHeaderHash.getData(), passwordHeaderHash.getLength(), computed.getData(), computed.getLength())) {
    throw ZEFDBException(kSourcePath, __LINE__, zef_err::kWrongPassword);
  }
}

void FileDBHeaderV6::validatePasswordDatabaseHash(FileDBBinaryFile& file, const ZEFPasswordEncryptor& password) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBHeaderV6::validatePasswordDatabaseHash");
  const ZEFBuffer computed = computePasswordDatabaseHash(file, password);
  if (!sameBytes(passwordDatabaseHash.getData(), passwordDatabaseHash.getLength(), computed.getData(), computed.getLength())) {
    throw ZEFDBException(kSourcePath, __LINE__, zef_err::kBadContent);
  }
}

ZEFBuffer FileDBHeaderV6::computePasswordHeaderHash(const ZEFPasswordEncryptor& password) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBHeaderV6::computePasswordHeaderHash");
  std::unique_ptr<ZEFDigest> d = makeDigest(factory, password, __LINE__);
  d->update(getBuffer(), kCommonSize);
  return d->finish();
}

ZEFBuffer FileDBHeaderV6::computePasswordDatabaseHash(FileDBBinaryFile& file, const ZEFPasswordEncryptor& password) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBHeaderV6::computePasswordDatabaseHash");
  std::unique_ptr<ZEFDigest> d = makeDigest(factory, password, __LINE__);
  d->update(getBuffer(), kCommonSize);
  d->update(passwordHeaderHash.getData(), passwordHeaderHash.getLength());
  digestSlots(*d, getSize(), file, kSourcePath);
  return d->finish();
}

void FileDBHeaderV6::storePasswordDatabaseHash(const ZEFBuffer& hash) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBHeaderV6::storePasswordDatabaseHash");
  passwordDatabaseHash.set(hash.getData(), hash.getLength() < kHashSize ? hash.getLength() : kHashSize);
}

void FileDBHeaderV6::checkPasswordDatabaseHash(const ZEFBuffer& hash) const {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBHeaderV6::checkPasswordDatabaseHash");
  if (!sameBytes(passwordDatabaseHash.getData(), passwordDatabaseHash.getLength(), hash.getData(), hash.getLength())) {
    throw ZEFDBException(kSourcePath, __LINE__, zef_err::kBadContent);
  }
}

bool FileDBHeaderV6::isKindOf(const ZEFString& name) const {
  return name == getClassName() || FileDBHeader::isKindOf(name);
}

ZEFString FileDBHeaderV6::getTypeName() const { return getClassName(); }
