#include "filedbheaderv4.h"

#include <cstring>
#include <memory>

#include "filedbbinaryfile.h"
#include "zef/zeferrors.h"
#include "zef/zefexception.h"
#include "zef/zeftrace.h"

namespace {

const char kSourcePath[] = "./dbfile/src/filedbheaderv4";

std::unique_ptr<ZEFDigest> makeDigest(const ZEFAlgorithmFactory& factory, const ZEFPasswordEncryptor& password,
                                      int line) {
  std::unique_ptr<ZEFDigest> d = factory.makeKeyedDigest20(password);
  if (!d) throw ZEFDBException(kSourcePath, line, zef_err::kNoHash);
  d->reset();
  return d;
}

}  // namespace

FileDBHeaderV4::FileDBHeaderV4(const ZEFAlgorithmFactory& f) : factory(f) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBHeaderV4::ctor");
  std::memset(passwordHeaderHash, 0, sizeof passwordHeaderHash);
  std::memset(passwordDatabaseHash, 0, sizeof passwordDatabaseHash);
  setMajorVersionNumber(kMajorVersion);
}

FileDBHeaderV4::FileDBHeaderV4(const ZEFAlgorithmFactory& f, FileDBBinaryFile& file) : factory(f) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBHeaderV4::ctor");
  std::memset(passwordHeaderHash, 0, sizeof passwordHeaderHash);
  std::memset(passwordDatabaseHash, 0, sizeof passwordDatabaseHash);
  file.setPosition(0);
  readCommonPart(file);
  uint64_t n = kHashSize;
  file.read(passwordHeaderHash, n);
  file.read(passwordDatabaseHash, n);
}

FileDBHeaderV4::FileDBHeaderV4(const FileDBHeaderV4& other, const ZEFAlgorithmFactory& f)
    : FileDBHeader(other), factory(f) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBHeaderV4::ctor");
  std::memcpy(passwordHeaderHash, other.passwordHeaderHash, sizeof passwordHeaderHash);
  std::memcpy(passwordDatabaseHash, other.passwordDatabaseHash, sizeof passwordDatabaseHash);
}

FileDBHeaderV4::~FileDBHeaderV4() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBHeaderV4::dtor");
}

FileDBHeaderV4& FileDBHeaderV4::operator=(const FileDBHeaderV4& other) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBHeaderV4::operator=");
  if (&other != this) {
    FileDBHeader::operator=(other);
    std::memcpy(passwordHeaderHash, other.passwordHeaderHash, sizeof passwordHeaderHash);
    std::memcpy(passwordDatabaseHash, other.passwordDatabaseHash, sizeof passwordDatabaseHash);
  }
  return *this;
}

void FileDBHeaderV4::setPasswordHeaderHash(const ZEFPasswordEncryptor& password) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBHeaderV4::setPasswordHeaderHash");
  setRandomLabel(&factory);
  const ZEFBuffer hash = computePasswordHeaderHash(password);
  std::memcpy(passwordHeaderHash, hash.getData(), kHashSize);
}

void FileDBHeaderV4::setPasswordDatabaseHash(FileDBBinaryFile& file, const ZEFPasswordEncryptor& password) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBHeaderV4::setPasswordDatabaseHash");
  const ZEFBuffer hash = computePasswordDatabaseHash(file, password);
  std::memcpy(passwordDatabaseHash, hash.getData(), kHashSize);
}

ZEFBuffer FileDBHeaderV4::getPasswordHeaderHash() const {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBHeaderV4::getPasswordHeaderHash");
  return ZEFBuffer(passwordHeaderHash, kHashSize);
}

ZEFBuffer FileDBHeaderV4::getPasswordDatabaseHash() const {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBHeaderV4::getPasswordDatabaseHash");
  return ZEFBuffer(passwordDatabaseHash, kHashSize);
}

uint32_t FileDBHeaderV4::getSize() const {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBHeaderV4::getSize");
  return kHeaderSize;
}

void FileDBHeaderV4::persist(FileDBBinaryFile& file) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBHeaderV4::persist");
  // One write of the whole header: a process killed while committing
  // leaves either the old header or the new one, never a common part
  // without the hashes that go with it.
  uint8_t image[kHeaderSize];
  std::memcpy(image, getBuffer(), kCommonSize);
  std::memcpy(image + kCommonSize, passwordHeaderHash, kHashSize);
  std::memcpy(image + kCommonSize + kHashSize, passwordDatabaseHash, kHashSize);
  file.setPosition(0);
  const uint64_t length = kHeaderSize;
  file.write(image, length);
}

void FileDBHeaderV4::validateMajorVersion() const {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBHeaderV4::validateMajorVersion");
  if (getMajorVersionNumber() != kMajorVersion) throw ZEFDBException(kSourcePath, __LINE__, zef_err::kBadVersion);
}

void FileDBHeaderV4::validatePasswordHeaderHash(const ZEFPasswordEncryptor& password) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBHeaderV4::validatePasswordHeaderHash");
  const ZEFBuffer computed = computePasswordHeaderHash(password);
  if (!sameBytes(passwordHeaderHash, kHashSize, computed.getData(), computed.getLength())) {
    throw ZEFDBException(kSourcePath, __LINE__, zef_err::kWrongPassword);
  }
}

void FileDBHeaderV4::validatePasswordDatabaseHash(FileDBBinaryFile& file, const ZEFPasswordEncryptor& password) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBHeaderV4::validatePasswordDatabaseHash");
  const ZEFBuffer computed = computePasswordDatabaseHash(file, password);
  if (!sameBytes(passwordDatabaseHash, kHashSize, computed.getData(), computed.getLength())) {
    throw ZEFDBException(kSourcePath, __LINE__, zef_err::kBadContent);
  }
}

ZEFBuffer FileDBHeaderV4::computePasswordHeaderHash(const ZEFPasswordEncryptor& password) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBHeaderV4::computePasswordHeaderHash");
  std::unique_ptr<ZEFDigest> d = makeDigest(factory, password, __LINE__);
  d->update(getBuffer(), kCommonSize);
  return d->finish();
}

ZEFBuffer FileDBHeaderV4::computePasswordDatabaseHash(FileDBBinaryFile& file, const ZEFPasswordEncryptor& password) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBHeaderV4::computePasswordDatabaseHash");
  std::unique_ptr<ZEFDigest> d = makeDigest(factory, password, __LINE__);
  d->update(getBuffer(), kCommonSize);
  d->update(passwordHeaderHash, kHashSize);
  digestSlots(*d, kHeaderSize, file, kSourcePath);
  return d->finish();
}

void FileDBHeaderV4::storePasswordDatabaseHash(const ZEFBuffer& hash) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBHeaderV4::storePasswordDatabaseHash");
  if (hash.getLength() < kHashSize) throw ZEFDBException(kSourcePath, __LINE__, zef_err::kNoHash);
  std::memcpy(passwordDatabaseHash, hash.getData(), kHashSize);
}

void FileDBHeaderV4::checkPasswordDatabaseHash(const ZEFBuffer& hash) const {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBHeaderV4::checkPasswordDatabaseHash");
  if (!sameBytes(passwordDatabaseHash, kHashSize, hash.getData(), hash.getLength())) {
    throw ZEFDBException(kSourcePath, __LINE__, zef_err::kBadContent);
  }
}

bool FileDBHeaderV4::isKindOf(const ZEFString& name) const {
  return name == getClassName() || FileDBHeader::isKindOf(name);
}

ZEFString FileDBHeaderV4::getTypeName() const { return getClassName(); }
