// FileDBHeaderVersion<Layout>: a whole table file header of one format
// version, the common part (FileDBHeader) followed by two password hashes.
//
//   offset          size  field
//   0               48    common part (FileDBHeader)
//   48              S     password header hash    over the common part
//   48 + S          S     password database hash  over common part || header
//                                                  hash || every slot
// Record slot 0 starts at 48 + 2 * S. The versions differ only in what their
// Layout gives (filedbheaderv3.h, filedbheaderv4.h, filedbheaderv6.h):
//   kClassName, kSourcePath  the class's name, and the source path of its
//                   trace records and exceptions;
//   kMajorVersion   the major version number it accepts;
//   kHashSize       S, the length of each hash;
//   kDigest         the digest and how the password enters it
//                   (FileDBHeaderDigest);
//   kSlotsXored     true: the database hash starts from the digest of the
//                   common part and header hash, and XORs into it the digest
//                   of every slot on its own, so the order of the slots does
//                   not count; false: one digest over the header part and
//                   then every slot in file order;
//   kGrowableHashes true: a new header's hashes are empty and each takes its
//                   length when set, so getSize() follows them (48, 96, 144);
//                   false: both hashes are S zero bytes until set and
//                   getSize() is always 48 + 2 * S;
//   kQualifiedTrace true: every operation traces "Class::operation"; false:
//                   the operations trace their bare names, the constructors
//                   and the destructor "Class::ctor" and "Class::dtor".
// Every slot counts in the database hash, used or free, over its full fixed
// record length, slot i at getSize() + i * L modulo 2^32.
//
// Owns a copy of the algorithm factory. The salted-MD5 kind owns one MD5
// object too, made with the header and reset before every use, so two hash
// operations on one such header must not overlap; the keyed kinds make,
// use and destroy a digest per hash. The storage serialises all use of a
// header and of its file.
//
// Failures (ZEFDBException, source path Layout::kSourcePath, empty message):
// 574018 major version not kMajorVersion, 574016 header hash differs, 574019
// database hash differs (or the file lacks slots the header counts), 572006
// the factory made no digest of the kind (or a database hash too short for a
// fixed-size field is stored). File and record buffer failures pass through.
#ifndef DBFILE_FILEDBHEADERVERSION_H
#define DBFILE_FILEDBHEADERVERSION_H

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

#include "filedbbinaryfile.h"
#include "filedbbuffer.h"
#include "filedbheader.h"
#include "filedbheaderdigest.h"
#include "zef/zefcrypto.h"
#include "zef/zeferrors.h"
#include "zef/zefexception.h"
#include "zef/zeftrace.h"

namespace filedb_header {

// The operations of a header version that write entry and exit records.
enum Operation : size_t {
  kCtor,
  kDtor,
  kAssign,
  kSetPasswordHeaderHash,
  kSetPasswordDatabaseHash,
  kGetPasswordHeaderHash,
  kGetPasswordDatabaseHash,
  kGetSize,
  kPersist,
  kValidateMajorVersion,
  kValidatePasswordHeaderHash,
  kValidatePasswordDatabaseHash,
  kComputePasswordHeaderHash,
  kComputePasswordDatabaseHash,
  kStorePasswordDatabaseHash,
  kCheckPasswordDatabaseHash,
  kOperations
};

// Their bare names, in that order.
constexpr const char* kOperationNames[kOperations] = {
    "ctor",
    "dtor",
    "operator=",
    "setPasswordHeaderHash",
    "setPasswordDatabaseHash",
    "getPasswordHeaderHash",
    "getPasswordDatabaseHash",
    "getSize",
    "persist",
    "validateMajorVersion",
    "validatePasswordHeaderHash",
    "validatePasswordDatabaseHash",
    "computePasswordHeaderHash",
    "computePasswordDatabaseHash",
    "storePasswordDatabaseHash",
    "checkPasswordDatabaseHash",
};

struct TraceText {
  char text[64];
};

// Appends s to t at n; a text that does not fit is no constant (the build
// fails).
constexpr void appendText(TraceText& t, size_t& n, const char* s) {
  for (; *s != '\0'; ++s) {
    if (n + 1 >= sizeof t.text) throw "trace text too long";
    t.text[n++] = *s;
  }
}

// "className::name", or name alone.
constexpr TraceText traceText(const char* className, const char* name, bool qualified) {
  TraceText t{};
  size_t n = 0;
  if (qualified) {
    appendText(t, n, className);
    appendText(t, n, "::");
  }
  appendText(t, n, name);
  return t;
}

// The text of every operation of a version: the constructors and the
// destructor always qualified, the others when qualifiedOperations.
constexpr std::array<TraceText, kOperations> traceTexts(const char* className, bool qualifiedOperations) {
  std::array<TraceText, kOperations> texts{};
  for (size_t op = 0; op < kOperations; ++op) {
    texts[op] = traceText(className, kOperationNames[op], op == kCtor || op == kDtor || qualifiedOperations);
  }
  return texts;
}

}  // namespace filedb_header

template <class Layout>
class FileDBHeaderVersion : public FileDBHeader {
 public:
  static constexpr uint32_t kHashSize = Layout::kHashSize;
  static constexpr uint32_t kHeaderSize = static_cast<uint32_t>(kCommonSize) + 2 * kHashSize;
  static constexpr uint8_t kMajorVersion = Layout::kMajorVersion;
  static constexpr FileDBHeaderDigest::Kind kDigest = Layout::kDigest;
  static constexpr bool kSlotsXored = Layout::kSlotsXored;

  static ZEFString getClassName() { return Layout::kClassName; }

  // A new header: common part zero but for the magic, the version's major
  // number; hashes zero (fixed) or empty (growable).
  explicit FileDBHeaderVersion(const ZEFAlgorithmFactory& factory);
  // Reads the whole header from offset 0 of file; validates nothing. Throws
  // 574008 for a file shorter than kHeaderSize.
  FileDBHeaderVersion(const ZEFAlgorithmFactory& factory, FileDBBinaryFile& file);
  // A copy of other's bytes with a factory (and digest) of its own.
  FileDBHeaderVersion(const FileDBHeaderVersion& other, const ZEFAlgorithmFactory& factory);
  FileDBHeaderVersion(const FileDBHeaderVersion&) = delete;
  ~FileDBHeaderVersion() override;

  void setPasswordHeaderHash(const ZEFPasswordEncryptor& password) override;
  void setPasswordDatabaseHash(FileDBBinaryFile& file, const ZEFPasswordEncryptor& password) override;
  ZEFBuffer getPasswordHeaderHash() const override;
  ZEFBuffer getPasswordDatabaseHash() const override;
  uint32_t getSize() const override;
  void persist(FileDBBinaryFile& file) override;
  void validateMajorVersion() const override;
  void validatePasswordHeaderHash(const ZEFPasswordEncryptor& password) override;
  void validatePasswordDatabaseHash(FileDBBinaryFile& file, const ZEFPasswordEncryptor& password) override;
  ZEFBuffer computePasswordHeaderHash(const ZEFPasswordEncryptor& password) override;
  ZEFBuffer computePasswordDatabaseHash(FileDBBinaryFile& file, const ZEFPasswordEncryptor& password) override;
  void storePasswordDatabaseHash(const ZEFBuffer& hash) override;
  void checkPasswordDatabaseHash(const ZEFBuffer& hash) const override;
  bool isKindOf(const ZEFString& name) const override;
  ZEFString getTypeName() const override;

  // Copies other's common part and both hashes unless it is this header.
  FileDBHeaderVersion& operator=(const FileDBHeaderVersion& other);

 private:
  // One password hash as it stands: kHashSize bytes, or none while a
  // growable one is not yet set.
  struct Hash {
    uint8_t bytes[kHashSize] = {};
    uint32_t length = Layout::kGrowableHashes ? 0 : kHashSize;

    // Keeps the first kHashSize bytes of value.
    void set(const ZEFBuffer& value) {
      length = static_cast<uint32_t>(value.getLength() < kHashSize ? value.getLength() : kHashSize);
      std::memcpy(bytes, value.getData(), length);
    }
    bool equals(const ZEFBuffer& value) const { return sameBytes(bytes, length, value.getData(), value.getLength()); }
  };

  static constexpr std::array<filedb_header::TraceText, filedb_header::kOperations> kTrace =
      filedb_header::traceTexts(Layout::kClassName, Layout::kQualifiedTrace);
  // The entry and exit records of op, written from line.
  static ZEFTraceScope traceScope(filedb_header::Operation op, int line) {
    return ZEFTraceScope(zef_trace::kComponentDB, Layout::kSourcePath, line, kTrace[op].text);
  }

  // The salted-MD5 kind's own digest object; none for the keyed kinds.
  static std::unique_ptr<ZEFDigest> ownMD5(const ZEFAlgorithmFactory& f) {
    return kDigest == FileDBHeaderDigest::kSaltedMD5 ? f.makeMD5() : nullptr;
  }
  // The digest of one hash, reset: the header's own MD5 object, or a new
  // keyed digest kept in made. Throws 572006 when there is none.
  ZEFDigest& openDigest(std::unique_ptr<ZEFDigest>& made, const ZEFPasswordEncryptor& password, int line);
  // Where slot 0 starts. Version 6 asks getSize(), which traces, as it
  // always has; the fixed sizes need no call.
  uint32_t slotsStart() const;
  // Reads the N record slots of L bytes of file in order into one record
  // buffer and hands fn its bytes: slot i at headerSize + i * L (modulo
  // 2^32). Throws what checkSlotsHeld throws, and the file's failures.
  template <class Fn>
  void forEachSlot(uint32_t headerSize, uint32_t L, uint32_t N, FileDBBinaryFile& file, Fn&& fn) const;

  ZEFAlgorithmFactory factory;
  std::unique_ptr<ZEFDigest> md5;  // the salted-MD5 kind; null when the factory makes no MD5
  Hash headerHash;
  Hash databaseHash;
};

template <class Layout>
FileDBHeaderVersion<Layout>::FileDBHeaderVersion(const ZEFAlgorithmFactory& f) : factory(f), md5(ownMD5(f)) {
  const ZEFTraceScope t = traceScope(filedb_header::kCtor, __LINE__);
  setMajorVersionNumber(kMajorVersion);
}

template <class Layout>
FileDBHeaderVersion<Layout>::FileDBHeaderVersion(const ZEFAlgorithmFactory& f, FileDBBinaryFile& file)
    : factory(f), md5(ownMD5(f)) {
  const ZEFTraceScope t = traceScope(filedb_header::kCtor, __LINE__);
  file.setPosition(0);
  readCommonPart(file);
  uint64_t n = kHashSize;
  file.read(headerHash.bytes, n);
  file.read(databaseHash.bytes, n);
  headerHash.length = kHashSize;
  databaseHash.length = kHashSize;
}

template <class Layout>
FileDBHeaderVersion<Layout>::FileDBHeaderVersion(const FileDBHeaderVersion& other, const ZEFAlgorithmFactory& f)
    : FileDBHeader(other), factory(f), md5(ownMD5(f)), headerHash(other.headerHash), databaseHash(other.databaseHash) {
  const ZEFTraceScope t = traceScope(filedb_header::kCtor, __LINE__);
}

template <class Layout>
FileDBHeaderVersion<Layout>::~FileDBHeaderVersion() {
  const ZEFTraceScope t = traceScope(filedb_header::kDtor, __LINE__);
}

template <class Layout>
FileDBHeaderVersion<Layout>& FileDBHeaderVersion<Layout>::operator=(const FileDBHeaderVersion& other) {
  const ZEFTraceScope t = traceScope(filedb_header::kAssign, __LINE__);
  if (&other != this) {
    FileDBHeader::operator=(other);
    headerHash = other.headerHash;
    databaseHash = other.databaseHash;
  }
  return *this;
}

template <class Layout>
void FileDBHeaderVersion<Layout>::setPasswordHeaderHash(const ZEFPasswordEncryptor& password) {
  const ZEFTraceScope t = traceScope(filedb_header::kSetPasswordHeaderHash, __LINE__);
  // The salted-MD5 version asks the generator without a factory.
  setRandomLabel(kDigest == FileDBHeaderDigest::kSaltedMD5 ? nullptr : &factory);
  headerHash.set(computePasswordHeaderHash(password));
}

template <class Layout>
void FileDBHeaderVersion<Layout>::setPasswordDatabaseHash(FileDBBinaryFile& file,
                                                          const ZEFPasswordEncryptor& password) {
  const ZEFTraceScope t = traceScope(filedb_header::kSetPasswordDatabaseHash, __LINE__);
  databaseHash.set(computePasswordDatabaseHash(file, password));
}

template <class Layout>
ZEFBuffer FileDBHeaderVersion<Layout>::getPasswordHeaderHash() const {
  const ZEFTraceScope t = traceScope(filedb_header::kGetPasswordHeaderHash, __LINE__);
  return ZEFBuffer(headerHash.bytes, headerHash.length);
}

template <class Layout>
ZEFBuffer FileDBHeaderVersion<Layout>::getPasswordDatabaseHash() const {
  const ZEFTraceScope t = traceScope(filedb_header::kGetPasswordDatabaseHash, __LINE__);
  return ZEFBuffer(databaseHash.bytes, databaseHash.length);
}

template <class Layout>
uint32_t FileDBHeaderVersion<Layout>::getSize() const {
  const ZEFTraceScope t = traceScope(filedb_header::kGetSize, __LINE__);
  if (!Layout::kGrowableHashes) return kHeaderSize;
  return static_cast<uint32_t>(kCommonSize + headerHash.length + databaseHash.length);
}

template <class Layout>
uint32_t FileDBHeaderVersion<Layout>::slotsStart() const {
  return Layout::kGrowableHashes ? getSize() : kHeaderSize;
}

template <class Layout>
void FileDBHeaderVersion<Layout>::persist(FileDBBinaryFile& file) {
  const ZEFTraceScope t = traceScope(filedb_header::kPersist, __LINE__);
  // One write of the whole header: a process killed while committing
  // leaves either the old header or the new one, never a common part
  // without the hashes that go with it.
  uint8_t image[kHeaderSize];
  std::memcpy(image, getBuffer(), kCommonSize);
  std::memcpy(image + kCommonSize, headerHash.bytes, headerHash.length);
  std::memcpy(image + kCommonSize + headerHash.length, databaseHash.bytes, databaseHash.length);
  file.setPosition(0);
  const uint64_t length = kCommonSize + headerHash.length + databaseHash.length;
  file.write(image, length);
}

template <class Layout>
void FileDBHeaderVersion<Layout>::validateMajorVersion() const {
  const ZEFTraceScope t = traceScope(filedb_header::kValidateMajorVersion, __LINE__);
  if (getMajorVersionNumber() != kMajorVersion) {
    throw ZEFDBException(Layout::kSourcePath, __LINE__, zef_err::kBadVersion);
  }
}

template <class Layout>
void FileDBHeaderVersion<Layout>::validatePasswordHeaderHash(const ZEFPasswordEncryptor& password) {
  const ZEFTraceScope t = traceScope(filedb_header::kValidatePasswordHeaderHash, __LINE__);
  if (!headerHash.equals(computePasswordHeaderHash(password))) {
    throw ZEFDBException(Layout::kSourcePath, __LINE__, zef_err::kWrongPassword);
  }
}

template <class Layout>
void FileDBHeaderVersion<Layout>::validatePasswordDatabaseHash(FileDBBinaryFile& file,
                                                               const ZEFPasswordEncryptor& password) {
  const ZEFTraceScope t = traceScope(filedb_header::kValidatePasswordDatabaseHash, __LINE__);
  if (!databaseHash.equals(computePasswordDatabaseHash(file, password))) {
    throw ZEFDBException(Layout::kSourcePath, __LINE__, zef_err::kBadContent);
  }
}

template <class Layout>
ZEFDigest& FileDBHeaderVersion<Layout>::openDigest(std::unique_ptr<ZEFDigest>& made,
                                                   const ZEFPasswordEncryptor& password, int line) {
  if (kDigest == FileDBHeaderDigest::kSaltedMD5) {
    if (!md5) throw ZEFDBException(Layout::kSourcePath, line, zef_err::kNoHash);
    md5->reset();
    return *md5;
  }
  made = FileDBHeaderDigest::make(factory, kDigest, password);
  if (!made) throw ZEFDBException(Layout::kSourcePath, line, zef_err::kNoHash);
  return *made;
}

template <class Layout>
ZEFBuffer FileDBHeaderVersion<Layout>::computePasswordHeaderHash(const ZEFPasswordEncryptor& password) {
  const ZEFTraceScope t = traceScope(filedb_header::kComputePasswordHeaderHash, __LINE__);
  std::unique_ptr<ZEFDigest> made;
  ZEFDigest& d = openDigest(made, password, __LINE__);
  d.update(getBuffer(), kCommonSize);
  return FileDBHeaderDigest::finish(d, kDigest, password);
}

template <class Layout>
ZEFBuffer FileDBHeaderVersion<Layout>::computePasswordDatabaseHash(FileDBBinaryFile& file,
                                                                   const ZEFPasswordEncryptor& password) {
  const ZEFTraceScope t = traceScope(filedb_header::kComputePasswordDatabaseHash, __LINE__);
  std::unique_ptr<ZEFDigest> made;
  ZEFDigest& d = openDigest(made, password, __LINE__);
  if (!kSlotsXored) {
    d.update(getBuffer(), kCommonSize);
    d.update(headerHash.bytes, headerHash.length);
    const uint32_t H = slotsStart();
    const uint32_t L = getFixedRecordLength();
    const uint32_t N = getRecordsAllocated();
    forEachSlot(H, L, N, file, [&](const uint8_t* slot) { d.update(slot, L); });
    return FileDBHeaderDigest::finish(d, kDigest, password);
  }

  const uint32_t L = getFixedRecordLength();
  const uint32_t N = getRecordsAllocated();
  d.update(getBuffer(), kCommonSize);
  d.update(headerHash.bytes, headerHash.length);
  ZEFBuffer running = FileDBHeaderDigest::finish(d, kDigest, password);
  if (N == 0) return running;
  if (L == 0) {
    // Every empty slot contributes the digest of nothing; an even count
    // cancels out.
    checkSlotsHeld(kHeaderSize, N, 0, file, Layout::kSourcePath, __LINE__);
    if (N % 2 == 1) {
      d.reset();
      const ZEFBuffer slot = FileDBHeaderDigest::finish(d, kDigest, password);
      FileDBHeaderDigest::xorInto(running.getData(), slot.getData(), kHashSize);
    }
    return running;
  }
  forEachSlot(kHeaderSize, L, N, file, [&](const uint8_t* bytes) {
    d.reset();
    d.update(bytes, L);
    const ZEFBuffer slot = FileDBHeaderDigest::finish(d, kDigest, password);
    FileDBHeaderDigest::xorInto(running.getData(), slot.getData(), kHashSize);
  });
  return running;
}

template <class Layout>
template <class Fn>
void FileDBHeaderVersion<Layout>::forEachSlot(uint32_t headerSize, uint32_t L, uint32_t N, FileDBBinaryFile& file,
                                              Fn&& fn) const {
  // Empty slots hand nothing.
  if (N == 0 || L == 0) return;
  checkSlotsHeld(headerSize, N, L, file, Layout::kSourcePath, __LINE__);
  FileDBBuffer record(L);
  for (uint32_t i = 0; i < N; ++i) {
    file.setPosition(static_cast<uint32_t>(headerSize + i * L));  // modulo 2^32, as the format defines
    record.reset();
    record.read(file, L);
    fn(record.getData());
  }
}

template <class Layout>
void FileDBHeaderVersion<Layout>::storePasswordDatabaseHash(const ZEFBuffer& hash) {
  const ZEFTraceScope t = traceScope(filedb_header::kStorePasswordDatabaseHash, __LINE__);
  // A fixed-size field takes no shorter value.
  if (!Layout::kGrowableHashes && hash.getLength() < kHashSize) {
    throw ZEFDBException(Layout::kSourcePath, __LINE__, zef_err::kNoHash);
  }
  databaseHash.set(hash);
}

template <class Layout>
void FileDBHeaderVersion<Layout>::checkPasswordDatabaseHash(const ZEFBuffer& hash) const {
  const ZEFTraceScope t = traceScope(filedb_header::kCheckPasswordDatabaseHash, __LINE__);
  if (!databaseHash.equals(hash)) throw ZEFDBException(Layout::kSourcePath, __LINE__, zef_err::kBadContent);
}

template <class Layout>
bool FileDBHeaderVersion<Layout>::isKindOf(const ZEFString& name) const {
  return name == getClassName() || FileDBHeader::isKindOf(name);
}

template <class Layout>
ZEFString FileDBHeaderVersion<Layout>::getTypeName() const {
  return getClassName();
}

#endif  // DBFILE_FILEDBHEADERVERSION_H
