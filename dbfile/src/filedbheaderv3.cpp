#include "filedbheaderv3.h"

#include <cstring>

#include "filedbbinaryfile.h"
#include "filedbbuffer.h"
#include "zef/zeferrors.h"
#include "zef/zefexception.h"
#include "zef/zeftrace.h"

namespace {

const char kSourcePath[] = "./dbfile/src/filedbheaderv3";

}  // namespace

FileDBHeaderV3::FileDBHeaderV3(const ZEFAlgorithmFactory& factory) : digest(factory.makeMD5()) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBHeaderV3::ctor");
  std::memset(passwordHeaderHash, 0, sizeof passwordHeaderHash);
  std::memset(passwordDatabaseHash, 0, sizeof passwordDatabaseHash);
  setMajorVersionNumber(kMajorVersion);
}

FileDBHeaderV3::FileDBHeaderV3(const ZEFAlgorithmFactory& factory, FileDBBinaryFile& file)
    : digest(factory.makeMD5()) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBHeaderV3::ctor");
  std::memset(passwordHeaderHash, 0, sizeof passwordHeaderHash);
  std::memset(passwordDatabaseHash, 0, sizeof passwordDatabaseHash);
  file.setPosition(0);
  readCommonPart(file);
  uint64_t n = kHashSize;
  file.read(passwordHeaderHash, n);
  file.read(passwordDatabaseHash, n);
}

FileDBHeaderV3::FileDBHeaderV3(const FileDBHeaderV3& other, const ZEFAlgorithmFactory& factory)
    : FileDBHeader(other), digest(factory.makeMD5()) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBHeaderV3::ctor");
  std::memcpy(passwordHeaderHash, other.passwordHeaderHash, sizeof passwordHeaderHash);
  std::memcpy(passwordDatabaseHash, other.passwordDatabaseHash, sizeof passwordDatabaseHash);
}

FileDBHeaderV3::~FileDBHeaderV3() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBHeaderV3::dtor");
}

FileDBHeaderV3& FileDBHeaderV3::operator=(const FileDBHeaderV3& other) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "operator=");
  if (&other != this) {
    FileDBHeader::operator=(other);
    std::memcpy(passwordHeaderHash, other.passwordHeaderHash, sizeof passwordHeaderHash);
    std::memcpy(passwordDatabaseHash, other.passwordDatabaseHash, sizeof passwordDatabaseHash);
  }
  return *this;
}

void FileDBHeaderV3::setPasswordHeaderHash(const ZEFPasswordEncryptor& password) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "setPasswordHeaderHash");
  setRandomLabel(nullptr);
  const ZEFBuffer hash = computePasswordHeaderHash(password);
  std::memcpy(passwordHeaderHash, hash.getData(), kHashSize);
}

void FileDBHeaderV3::setPasswordDatabaseHash(FileDBBinaryFile& file, const ZEFPasswordEncryptor& password) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "setPasswordDatabaseHash");
  const ZEFBuffer hash = computePasswordDatabaseHash(file, password);
  std::memcpy(passwordDatabaseHash, hash.getData(), kHashSize);
}

ZEFBuffer FileDBHeaderV3::getPasswordHeaderHash() const {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "getPasswordHeaderHash");
  return ZEFBuffer(passwordHeaderHash, kHashSize);
}

ZEFBuffer FileDBHeaderV3::getPasswordDatabaseHash() const {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "getPasswordDatabaseHash");
  return ZEFBuffer(passwordDatabaseHash, kHashSize);
}

uint32_t FileDBHeaderV3::getSize() const {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "getSize");
  return kHeaderSize;
}

void FileDBHeaderV3::persist(FileDBBinaryFile& file) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "persist");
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

void FileDBHeaderV3::validateMajorVersion() const {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "validateMajorVersion");
  if (getMajorVersionNumber() != kMajorVersion) throw ZEFDBException(kSourcePath, __LINE__, zef_err::kBadVersion);
}

void FileDBHeaderV3::validatePasswordHeaderHash(const ZEFPasswordEncryptor& password) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "validatePasswordHeaderHash");
  const ZEFBuffer computed = computePasswordHeaderHash(password);
  if (!sameBytes(passwordHeaderHash, kHashSize, computed.getData(), computed.getLength())) {
    throw ZEFDBException(kSourcePath, __LINE__, zef_err::kWrongPassword);
  }
}

void FileDBHeaderV3::validatePasswordDatabaseHash(FileDBBinaryFile& file, const ZEFPasswordEncryptor& password) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "validatePasswordDatabaseHash");
  const ZEFBuffer computed = computePasswordDatabaseHash(file, password);
  if (!sameBytes(passwordDatabaseHash, kHashSize, computed.getData(), computed.getLength())) {
    throw ZEFDBException(kSourcePath, __LINE__, zef_err::kBadContent);
  }
}

ZEFBuffer FileDBHeaderV3::computePasswordHeaderHash(const ZEFPasswordEncryptor& password) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "computePasswordHeaderHash");
  if (!digest) throw ZEFDBException(kSourcePath, __LINE__, zef_err::kNoHash);
  digest->reset();
  digest->update(getBuffer(), kCommonSize);
  digest->update(password);
  return digest->finish();
}

ZEFBuffer FileDBHeaderV3::computePasswordDatabaseHash(FileDBBinaryFile& file, const ZEFPasswordEncryptor& password) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "computePasswordDatabaseHash");
  if (!digest) throw ZEFDBException(kSourcePath, __LINE__, zef_err::kNoHash);
  const uint32_t L = getFixedRecordLength();
  const uint32_t N = getRecordsAllocated();
  const uint32_t H = kHeaderSize;

  digest->reset();
  digest->update(getBuffer(), kCommonSize);
  digest->update(passwordHeaderHash, kHashSize);
  digest->update(password);
  ZEFBuffer running = digest->finish();
  if (N == 0) return running;

  checkSlotsHeld(H, N, L, file, kSourcePath, __LINE__);
  if (L == 0) {
    // Every empty slot contributes MD5(password); an even count cancels out.
    if (N % 2 == 1) {
      digest->reset();
      digest->update(password);
      const ZEFBuffer slot = digest->finish();
      xorMD5Hashes(running.getData(), slot.getData());
    }
    return running;
  }

  FileDBBuffer record(L);
  for (uint32_t i = 0; i < N; ++i) {
    file.setPosition(static_cast<uint32_t>(H + i * L));  // modulo 2^32, as the format defines
    record.reset();
    record.read(file, L);
    digest->reset();
    digest->update(record.getData(), L);
    digest->update(password);
    const ZEFBuffer slot = digest->finish();
    xorMD5Hashes(running.getData(), slot.getData());
  }
  return running;
}

void FileDBHeaderV3::storePasswordDatabaseHash(const ZEFBuffer& hash) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "storePasswordDatabaseHash");
  if (hash.getLength() < kHashSize) throw ZEFDBException(kSourcePath, __LINE__, zef_err::kNoHash);
  std::memcpy(passwordDatabaseHash, hash.getData(), kHashSize);
}

void FileDBHeaderV3::checkPasswordDatabaseHash(const ZEFBuffer& hash) const {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "checkPasswordDatabaseHash");
  if (!sameBytes(passwordDatabaseHash, kHashSize, hash.getData(), hash.getLength())) {
    throw ZEFDBException(kSourcePath, __LINE__, zef_err::kBadContent);
  }
}

bool FileDBHeaderV3::isKindOf(const ZEFString& name) const {
  return name == getClassName() || FileDBHeader::isKindOf(name);
}

ZEFString FileDBHeaderV3::getTypeName() const { return getClassName(); }

void FileDBHeaderV3::xorMD5Hashes(uint8_t* running, const uint8_t* slotDigest) {
  for (uint32_t k = 0; k < kHashSize; ++k) running[k] = static_cast<uint8_t>(running[k] ^ slotDigest[k]);
}
