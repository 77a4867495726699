/*
 * Keeps the common part of a database file header as a raw byte image, which setters and getters
 * access at fixed offsets, with numbers stored most significant byte first. It is the base for the
 * versions' own headers: here the hash setters and persist do nothing, the hash getters return
 * empty buffers, and the checks of version, password and content throw. A header class that lacks
 * its own check is thus refused and not accepted by default. Static helpers compare hashes and
 * test whether a file can hold the slots its header claims.
 */
#include "filedbheader.h"

#include <cstring>

#include "filedbbinaryfile.h"
#include "zef/zefcrypto.h"
#include "zef/zeferrors.h"
#include "zef/zefexception.h"
#include "zef/zeftrace.h"
#include "zef/zefutility.h"

namespace {

const char kSourcePath[] = "./dbfile/src/filedbheader";

// Shifts give the same bytes on every machine: 0x01020304 is stored as 01 02 03 04.
void storeU32(uint8_t* at, uint32_t v) {
  at[0] = static_cast<uint8_t>(v >> 24);
  at[1] = static_cast<uint8_t>(v >> 16);
  at[2] = static_cast<uint8_t>(v >> 8);
  at[3] = static_cast<uint8_t>(v);
}

uint32_t loadU32(const uint8_t* at) {
  // Each byte is widened before shifting; as a plain int, a first byte of 0x80 or more shifted by
  // 24 would run into the sign bit.
  return (uint32_t(at[0]) << 24) | (uint32_t(at[1]) << 16) | (uint32_t(at[2]) << 8) | uint32_t(at[3]);
}

}  // namespace

FileDBHeader::FileDBHeader() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBHeader::ctor");
  // Clears every byte, so fields not set later read as zero or empty.
  std::memset(header, 0, sizeof header);
  header[kMagicOffset] = kMagic0;
  header[kMagicOffset + 1] = kMagic1;
}

FileDBHeader::FileDBHeader(const FileDBHeader& other) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBHeader::ctor");
  std::memcpy(header, other.header, sizeof header);
}

FileDBHeader::~FileDBHeader() { ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBHeader::dtor"); }

FileDBHeader& FileDBHeader::operator=(const FileDBHeader& other) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "operator=");
  if (&other != this) std::memcpy(header, other.header, sizeof header);
  return *this;
}

void FileDBHeader::setMinorVersionNumber(uint8_t minor) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "setMinorVersionNumber");
  header[kMinorVersionOffset] = minor;
}

void FileDBHeader::setPasswordExpirationTime(uint32_t seconds) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "setPasswordExpirationTime");
  storeU32(header + kExpirationOffset, seconds);
}

void FileDBHeader::setFileType(const char* type) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "setFileType");
  // Copies exactly kFileTypeSize bytes and does not stop at a zero, so type must point to at least
  // that many.
  std::memcpy(header + kFileTypeOffset, type, kFileTypeSize);
}

void FileDBHeader::setFixedRecordLength(uint32_t length) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "setFixedRecordLength");
  storeU32(header + kRecordLengthOffset, length);
}

void FileDBHeader::setRecordsAllocated(uint32_t count) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "setRecordsAllocated");
  storeU32(header + kRecordsAllocatedOffset, count);
}

void FileDBHeader::setFileLabel(const ZEFString& label) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "setFileLabel");
  const ZEFString net = ZEFUtility::hostStringToNetString(label);
  // The whole field is cleared first, so "abc" written over "abcdef" leaves no "def" behind.
  std::memset(header + kLabelOffset, 0, kLabelSize);
  size_t n = 0;
  while (n < kLabelMaxLength && n < net.size() && net.data()[n] != '\0') ++n;
  // The label ends at its first zero byte or at kLabelMaxLength, counted after the conversion;
  // anything longer is cut without an error.
  if (n != 0) std::memcpy(header + kLabelOffset, net.data(), n);
}

// The base has no field for this hash, so the call has no effect and getPasswordHeaderHash stays
// empty.
void FileDBHeader::setPasswordHeaderHash(const ZEFPasswordEncryptor& /*password*/) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "setPasswordHeaderHash");
}

void FileDBHeader::setPasswordDatabaseHash(FileDBBinaryFile& /*file*/, const ZEFPasswordEncryptor& /*password*/) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "setPasswordDatabaseHash");
}

const uint8_t* FileDBHeader::getBuffer() const { return header; }

ZEFBuffer FileDBHeader::getMagicNumber() const {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "getMagicNumber");
  return ZEFBuffer(header + kMagicOffset, 2);
}

uint8_t FileDBHeader::getMajorVersionNumber() const {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "getMajorVersionNumber");
  return header[kMajorVersionOffset];
}

uint8_t FileDBHeader::getMinorVersionNumber() const {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "getMinorVersionNumber");
  return header[kMinorVersionOffset];
}

uint32_t FileDBHeader::getPasswordExpirationTime() const {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "getPasswordExpirationTime");
  return loadU32(header + kExpirationOffset);
}

ZEFBuffer FileDBHeader::getFileType() const {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "getFileType");
  return ZEFBuffer(header + kFileTypeOffset, kFileTypeSize);
}

uint32_t FileDBHeader::getFixedRecordLength() const {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "getFixedRecordLength");
  return loadU32(header + kRecordLengthOffset);
}

uint32_t FileDBHeader::getRecordsAllocated() const {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "getRecordsAllocated");
  return loadU32(header + kRecordsAllocatedOffset);
}

ZEFString FileDBHeader::getFileLabel() const {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "getFileLabel");
  const char* label = reinterpret_cast<const char*>(header + kLabelOffset);
  if (label[0] == '\0') return ZEFString();
  // Bounded by the field: a header read from a damaged file may lack the
  // zero at byte 47.
  size_t n = 0;
  while (n < kLabelSize && label[n] != '\0') ++n;
  // Converts back from the net form in which setFileLabel stored the text.
  return ZEFUtility::netStringToHostString(ZEFString(label, n));
}

ZEFBuffer FileDBHeader::getPasswordHeaderHash() const {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "getPasswordHeaderHash");
  return ZEFBuffer();
}

ZEFBuffer FileDBHeader::getPasswordDatabaseHash() const {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "getPasswordDatabaseHash");
  return ZEFBuffer();
}

uint32_t FileDBHeader::getSize() const {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "getSize");
  return kCommonSize;
}

void FileDBHeader::persist(FileDBBinaryFile& /*file*/) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "persist");
}

// Tests only the two magic bytes; version, password and content each have a check of their own.
void FileDBHeader::validateConstants() const {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "validateConstants");
  if (header[kMagicOffset] != kMagic0 || header[kMagicOffset + 1] != kMagic1) {
    throw ZEFDBException(kSourcePath, __LINE__, zef_err::kBadFile);
  }
}

// Throws whatever the version byte holds, as the base accepts no version itself.
void FileDBHeader::validateMajorVersion() const {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "validateMajorVersion");
  throw ZEFDBException(kSourcePath, __LINE__, zef_err::kBadVersion);
}

void FileDBHeader::validatePasswordHeaderHash(const ZEFPasswordEncryptor& /*password*/) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "validatePasswordHeaderHash");
  throw ZEFDBException(kSourcePath, __LINE__, zef_err::kWrongPassword);
}

void FileDBHeader::validatePasswordDatabaseHash(FileDBBinaryFile& /*file*/, const ZEFPasswordEncryptor& /*password*/) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "validatePasswordDatabaseHash");
  throw ZEFDBException(kSourcePath, __LINE__, zef_err::kBadContent);
}

// Throws instead of returning an empty buffer, so a missing digest cannot be taken for a computed
// one.
ZEFBuffer FileDBHeader::computePasswordHeaderHash(const ZEFPasswordEncryptor& /*password*/) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "computePasswordHeaderHash");
  throw ZEFDBException(kSourcePath, __LINE__, zef_err::kNoHash);
}

ZEFBuffer FileDBHeader::computePasswordDatabaseHash(FileDBBinaryFile& /*file*/,
                                                    const ZEFPasswordEncryptor& /*password*/) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "computePasswordDatabaseHash");
  throw ZEFDBException(kSourcePath, __LINE__, zef_err::kNoHash);
}

void FileDBHeader::storePasswordDatabaseHash(const ZEFBuffer& /*hash*/) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "storePasswordDatabaseHash");
}

// Fails by default, while storePasswordDatabaseHash above silently ignores its hash: storing
// nothing is tolerated, but an unchecked hash does not count as a match.
void FileDBHeader::checkPasswordDatabaseHash(const ZEFBuffer& /*hash*/) const {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "checkPasswordDatabaseHash");
  throw ZEFDBException(kSourcePath, __LINE__, zef_err::kBadContent);
}

// Compares with the one name getClassName gives; names of base classes are not considered here.
bool FileDBHeader::isKindOf(const ZEFString& name) const { return name == getClassName(); }

ZEFString FileDBHeader::getTypeName() const { return getClassName(); }

void FileDBHeader::setMajorVersionNumber(uint8_t major) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "setMajorVersionNumber");
  header[kMajorVersionOffset] = major;
}

void FileDBHeader::setBuffer(const uint8_t* bytes) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "setBuffer");
  // memmove permits bytes to point into this same header, as getBuffer() would. The source must
  // supply the full sizeof header bytes.
  std::memmove(header, bytes, sizeof header);
}

void FileDBHeader::setRandomLabel(const ZEFAlgorithmFactory* factory) {
  ZEFBuffer salt = ZEFKRYUtility::generateRandomData(kLabelMaxLength, nullptr, factory);
  uint8_t* s = salt.getData();
  for (size_t i = 0; i < salt.getLength(); ++i) {
    // setFileLabel stops at the first zero, which would cut the random label short, so 01 takes
    // the place of 00.
    if (s[i] == 0) s[i] = 0x01;
  }
  setFileLabel(ZEFString(reinterpret_cast<const char*>(s), salt.getLength()));
}

void FileDBHeader::readCommonPart(FileDBBinaryFile& file) {
  uint64_t n = kCommonSize;
  file.read(header, n);
}

// Refuses a header that claims more slots than the file holds. With a 100-byte header, 10 slots of
// 50 bytes end at 600, so a file of 600 bytes or more passes.
void FileDBHeader::checkSlotsHeld(uint64_t headerSize, uint32_t N, uint32_t L, FileDBBinaryFile& file,
                                  const char* sourcePath, int line) {
  const uint64_t size = file.getSize();
  // Computed in 64 bits: even the largest N times the largest L leaves almost 2^33 for headerSize
  // before the sum could wrap.
  const uint64_t end = headerSize + uint64_t(N) * L;
  // Without slots nothing is claimed, so even a file shorter than its header passes here.
  if (N == 0 || end <= size) return;
  // Chooses the error. An end within 32 bits, or a file without room for even one slot, counts as
  // a failed read; a larger end with at least one slot present counts as bad content. For example,
  // 2^28 slots of 100 bytes after a 100-byte header in a 1000-byte file give kBadContent. Testing
  // headerSize > size first keeps the subtraction from underflowing.
  if (end <= 0xFFFFFFFFull || headerSize > size || L > size - headerSize) {
    throw ZEFDBException(sourcePath, line, zef_err::kFileRead, "zef_read-" + file.getFileName().str());
  }
  throw ZEFDBException(sourcePath, line, zef_err::kBadContent);
}

bool FileDBHeader::sameBytes(const uint8_t* a, size_t aLength, const uint8_t* b, size_t bLength) {
  if (aLength != bLength) return false;
  uint8_t diff = 0;
  // Runs over all bytes without stopping at the first difference, so the time taken does not
  // depend on where they differ. A difference stays in diff: 12 against 13 sets bit 0, and later
  // equal bytes cannot clear it.
  for (size_t i = 0; i < aLength; ++i) diff = static_cast<uint8_t>(diff | (a[i] ^ b[i]));
  return diff == 0;
}
