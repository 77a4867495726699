#include "filedbstorage.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <new>

#include "filedbbatch.h"
#include "filedbbinaryfile.h"
#include "filedbbuffer.h"
#include "filedbcommit.h"
#include "filedbcompanion.h"
#include "filedbdatabasehash.h"
#include "filedbheader.h"
#include "filedbheaderv3.h"
#include "filedbheaderv4.h"
#include "filedbheaderv6.h"
#include "filedbkeptcopy.h"
#include "filedbleftovers.h"
#include "filedbupdatejournal.h"
#include "stringdbbinaryfile.h"
#include "zef/zeferrors.h"
#include "zef/zefexception.h"
#include "zef/zeftrace.h"

namespace {

const char kSourcePath[] = "./dbfile/src/filedbstorage";

void traceMessage(uint32_t level, int line, const char* text) {
  ZEFTrace* t = ZEFTrace::s_defaultTracePtr;
  if (t->takes(zef_trace::kComponentDB, level)) t->write(zef_trace::kComponentDB, kSourcePath, line, level, text);
}

bool isStringImage(const ZEFDBConnectInfo& d) { return d.isKindOf(ZEFDBConnectInfo::STRING::getClassName()); }

// Reads a header of the given class from f and checks its constants and major
// version.
template <class Header>
std::unique_ptr<FileDBHeader> attach(const ZEFAlgorithmFactory& factory, FileDBBinaryFile& f) {
  std::unique_ptr<FileDBHeader> h(new Header(factory, f));
  h->validateConstants();
  h->validateMajorVersion();
  return h;
}

// Writes n bytes at the file's position, in pieces of at most 1 GiB, each of
// which the file writes whole.
void writeWhole(FileDBBinaryFile& f, const uint8_t* data, uint64_t n) {
  for (uint64_t done = 0; done < n;) {
    const uint64_t piece = std::min<uint64_t>(n - done, uint64_t(1) << 30);
    f.write(data + done, piece);
    done += piece;
  }
}

}  // namespace

std::unique_ptr<FileDBUpdateJournal> FileDBStorage::journalUpdate(uint64_t position) {
  if (isStringImage(*connectInfo)) {
    return std::unique_ptr<FileDBUpdateJournal>(new FileDBUpdateJournal(nullptr, 0, 0, position, unusable));
  }
  const uint32_t H = static_cast<uint32_t>(getHeaderSize());
  const uint32_t L = getRecordLength();
  return std::unique_ptr<FileDBUpdateJournal>(new FileDBUpdateJournal(file.get(), H, L, position, unusable));
}

FileDBStorage::Undo::Undo(FileDBStorage& storage) : storage_(storage) {
  FileDBBinaryFile& f = *storage.file;
  size_ = f.getSize();
  header_.resize(storage.getHeaderSize());
  f.setPosition(0);
  uint64_t n = header_.size();
  f.read(header_.data(), n);
}

void FileDBStorage::Undo::protectSlot(uint64_t position) {
  // The slot's bytes as held in memory, which are those on disk.
  const uint8_t* bytes = storage_.slotBytes(position);
  slot_.assign(bytes, bytes + storage_.getRecordLength());
  slotPosition_ = position;
}

FileDBStorage::Undo::~Undo() {
  if (done_) return;
  try {
    FileDBBinaryFile& f = *storage_.file;
    if (!slot_.empty()) {
      f.setPosition(slotPosition_);
      const uint64_t n = slot_.size();
      f.write(slot_.data(), n);
    }
    f.setPosition(0);
    const uint64_t n = header_.size();
    f.write(header_.data(), n);
    if (f.getSize() != size_) f.setSize(size_);
    storage_.syncFile();
    storage_.header = storage_.readHeaderLike(f);
    // The slots in memory as they are on disk again; no kept digest is
    // trusted after a change that failed part way.
    SlotImage& image = storage_.slotImage;
    const uint64_t H = storage_.getHeaderSize();
    if (size_ >= H && size_ - H < image.size()) image.resize(size_ - H);
    if (!slot_.empty() && slotPosition_ >= H && slotPosition_ - H + slot_.size() <= image.size()) {
      std::memcpy(image.data() + (slotPosition_ - H), slot_.data(), slot_.size());
    }
    storage_.databaseHash->forget();
  } catch (const ZEFDBException& e) {
    e.trace();
    storage_.unusable = true;
  } catch (...) {
    storage_.unusable = true;
  }
}

FileDBStorage::FileDBStorage(const ZEFDBConnectInfo& d, const ZEFString& fileName)
    : connectInfo(d.copy()), lastRecordID(0), purgeOnClose(false) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBStorage::ctor");
  const bool disk = !isStringImage(d);
  const bool readWrite = d.getAccessMode() == ZEFDBConnectInfo::ReadWrite;
  if (disk && readWrite) FileDBLeftovers(fileName).recover(d.getPassword());
  file.reset(FileDBBinaryFile::makeBinaryFile(d, fileName));
  const ZEFAlgorithmFactory& factory = d.getAlgorithmFactory();

  std::unique_ptr<FileDBHeader> h = readHeader(factory, *file);

  if (d.getConnectType() == ZEFDBConnectInfo::OpenV4 && !h->isKindOf(FileDBHeaderV4::getClassName()) &&
      !h->isKindOf(FileDBHeaderV6::getClassName())) {
    throw ZEFDBException(kSourcePath, __LINE__, zef_err::kBadVersion);
  }

  try {
    h->validatePasswordHeaderHash(d.getPassword());
  } catch (const ZEFDBException&) {
    // An unfinished batch may have sealed the table under the new password
    // of a password change: read-only, that is said rather than "wrong
    // password".
    if (disk && !readWrite) FileDBLeftovers(fileName).refuseUnfinished(true);
    throw;
  }

  // The size is checked before the database hash is computed, so that a
  // damaged or crafted header cannot make the hash read far past the end of
  // the file, but with the codes that the hash and then the size check
  // would give: slots the file does not hold end the hash's reading with
  // 574008; a file longer than its slots fails the hash or the size check,
  // both 574019. A length of 0 with slots passes both (the slots are empty)
  // and is refused when the first slot is decoded (571002).
  const uint32_t H = static_cast<uint32_t>(h->getSize());
  const uint32_t L = h->getFixedRecordLength();
  const uint32_t N = h->getRecordsAllocated();
  const uint32_t expected = L * N + H;  // modulo 2^32
  try {
    FileDBHeader::checkSlotsHeld(H, N, L, *file, kSourcePath, __LINE__);
    if (expected != file->getSize()) throw ZEFDBException(kSourcePath, __LINE__, zef_err::kBadContent);
  } catch (const ZEFDBException& e) {
    // Read-only, a table left by an unfinished change is refused with the
    // hint (a read-write open has put back what the leftovers prove).
    if (disk && !readWrite) FileDBLeftovers(fileName).refuseUnfinished(false);
    throw;
  }

  header = std::move(h);
  databaseHash.reset(new FileDBDatabaseHash(factory, header->getMajorVersionNumber()));
  // One read of every slot; the database hash and the indexes are computed
  // from these bytes. The hash is checked by verifyDatabaseHash before
  // anything of the table is used or written.
  readSlotImage();
  // A table without slots gets its record buffers with its first record: a
  // crafted or damaged empty table may claim a record length of gigabytes,
  // which opening it must not allocate. With slots, the file itself holds
  // at least one record length.
  if (N != 0) makeBuffers();
  startConnectHash(d.getPassword());
}

void FileDBStorage::readSlotImage() {
  const uint64_t n = uint64_t(getRecordLength()) * getRecordsAllocated();
  SlotImage image;
  try {
    image.resize(n);  // not zero-filled: the read fills it
  } catch (const std::bad_alloc&) {
    throw ZEFDBException(kSourcePath, __LINE__, zef_err::kFileRead,
                         "table too large to hold in memory: " + file->getFileName().str());
  }
  file->setPosition(getHeaderSize());
  // In pieces of at most 1 GiB, each of which the file reads whole.
  for (uint64_t done = 0; done < n;) {
    uint64_t piece = std::min<uint64_t>(n - done, uint64_t(1) << 30);
    file->read(image.data() + done, piece);
    done += piece;
  }
  slotImage.swap(image);
}

void FileDBStorage::startConnectHash(const ZEFPasswordEncryptor& password) {
  const std::vector<uint8_t> prefix = FileDBDatabaseHash::prefixOf(*header);
  const uint32_t N = getRecordsAllocated();
  const uint32_t L = getRecordLength();
  auto run = [this, prefix, N, L, password]() noexcept {
    try {
      connectHash = databaseHash->compute(prefix, slotImage.data(), N, L, password);
    } catch (...) {
      connectHashError = std::current_exception();
    }
  };
  // A small table is hashed at once: a thread would cost more than it saves.
  if (slotImage.size() < (uint64_t(1) << 20)) {
    run();
    return;
  }
  try {
    connectHashThread = std::thread(run);
  } catch (const std::system_error&) {
    run();
  }
}

void FileDBStorage::joinConnectHash() noexcept {
  if (connectHashThread.joinable()) connectHashThread.join();
}

void FileDBStorage::verifyDatabaseHash() {
  if (hashVerified) return;
  joinConnectHash();
  const bool readOnlyDisk = !isStringImage(*connectInfo) && !isReadWrite();
  try {
    if (connectHashError) std::rethrow_exception(connectHashError);
    header->checkPasswordDatabaseHash(connectHash);
  } catch (const ZEFDBException&) {
    // Read-only, a table left by an unfinished change is refused with the
    // hint (a read-write open has put back what the leftovers prove).
    if (readOnlyDisk) FileDBLeftovers(file->getFileName()).refuseUnfinished(false);
    throw;
  }
  hashVerified = true;
  if (readOnlyDisk) FileDBLeftovers(file->getFileName()).refuseUnfinished(true);
  // A kept copy or journal is stale once the table itself has opened sound;
  // removed here, it cannot be restored over later commits by a repair.
  if (!isStringImage(*connectInfo) && isReadWrite()) FileDBLeftovers(file->getFileName()).removeStale();
}

std::unique_ptr<FileDBHeader> FileDBStorage::readHeader(const ZEFAlgorithmFactory& factory, FileDBBinaryFile& f) {
  // The version-3 reading's own failure (a file shorter than 80 bytes) is
  // not caught; its validation failures move on to the next version. Bytes
  // 0-1 are the same constant in every version: when they are wrong the file
  // is no table of any version (574017), whatever its size.
  std::unique_ptr<FileDBHeader> h(new FileDBHeaderV3(factory, f));
  h->validateConstants();
  try {
    h->validateMajorVersion();
    return h;
  } catch (const ZEFDBException& e3) {
    e3.trace();
    traceMessage(zef_trace::kLevelWarning, __LINE__, "Exception attaching to V3 KDB.");
  }
  h.reset();
  try {
    return attach<FileDBHeaderV4>(factory, f);
  } catch (const ZEFDBException& e4) {
    e4.trace();
    traceMessage(zef_trace::kLevelWarning, __LINE__, "Exception attaching to V4 KDB.");
  }
  return attach<FileDBHeaderV6>(factory, f);
}

FileDBStorage::~FileDBStorage() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBStorage::dtor");
  joinConnectHash();
  if (purgeOnClose && !unusable && hashVerified) {
    try {
      purge();
    } catch (const ZEFDBException& e) {
      e.trace();
    } catch (...) {
    }
  }
}

bool FileDBStorage::isKindOf(const ZEFString& name) const { return name == getClassName(); }

ZEFString FileDBStorage::getTypeName() const { return getClassName(); }

FileDBStorage* FileDBStorage::connectFile(const ZEFDBConnectInfo& d, const ZEFString& fileName,
                                          const ZEFString& className) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "connectFile");
  FileDBStorage* s = fileMap.find(fileName);
  if (s == nullptr) return nullptr;
  {
    // The shared password changes under the storage's mutex (a password
    // change or a batch rolled back through another manager): read it there.
    ZEFMutexLock lock(s->mutex);
    if (d.getPassword() != s->connectInfo->getPassword()) {
      throw ZEFDBException(kSourcePath, __LINE__, zef_err::kWrongPassword);
    }
  }
  if (d.getAccessMode() == ZEFDBConnectInfo::ReadWrite &&
      s->connectInfo->getAccessMode() != ZEFDBConnectInfo::ReadWrite) {
    throw ZEFDBException(kSourcePath, __LINE__, zef_err::kFileLocked);
  }
  fileMap.insert(fileName, s, *s->file, className);
  return s;
}

void FileDBStorage::newFile(const ZEFDBConnectInfo& d, const ZEFString& fileName, uint8_t minorVersion,
                            const char fileType[8]) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "newFile");
  std::unique_ptr<FileDBBinaryFile> f;
  if (isStringImage(d)) {
    f.reset(new StringDBBinaryFile(d.getImage(), d.getAccessMode()));
  } else {
    f.reset(new FileDBBinaryFile());
  }
  const ZEFAlgorithmFactory& factory = d.getAlgorithmFactory();
  std::unique_ptr<FileDBHeader> h;
  if (d.getVersion6Requested()) {
    h.reset(new FileDBHeaderV6(factory));
  } else if (d.getConnectType() == ZEFDBConnectInfo::CreateV4 || d.getConnectType() == ZEFDBConnectInfo::OpenV4) {
    h.reset(new FileDBHeaderV4(factory));
  } else {
    h.reset(new FileDBHeaderV3(factory));
  }
  f->openNew(fileName);
  h->setMinorVersionNumber(minorVersion);
  h->setFileType(fileType);
  h->setFixedRecordLength(5000);
  h->setPasswordHeaderHash(d.getPassword());
  h->setPasswordDatabaseHash(*f, d.getPassword());
  h->persist(*f);
  f->sync();
  if (!isStringImage(d)) FileDBBinaryFile::syncDirectory(fileName);
}

void FileDBStorage::disconnectStorage(FileDBStorage* storage, bool deleteFile) noexcept {
  if (storage == nullptr) return;
  try {
    const ZEFString name = storage->file->getFileName();
    if (fileMap.remove(name) != 0) return;
    delete storage;
    if (deleteFile) {
      FileDBBinaryFile::remove(name);
      filedb_companion::syncDirectoryAfterRemoval(name);
    }
  } catch (const ZEFDBException& e) {
    e.trace();
  } catch (...) {
  }
}

bool FileDBStorage::hasPasswordExpired() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "hasPasswordExpired");
  const uint32_t expiration = header->getPasswordExpirationTime();
  return expiration != 0 && static_cast<int64_t>(expiration) <= static_cast<int64_t>(std::time(nullptr));
}

uint32_t FileDBStorage::getPasswordExpirationTime() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "getPasswordExpirationTime");
  return header->getPasswordExpirationTime();
}

void FileDBStorage::setPasswordExpirationTime(uint32_t time) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "setPasswordExpirationTime");
  checkUsable();
  beforeChange();
  Undo undo(*this);
  header->setPasswordExpirationTime(time);
  commitHeader();
  undo.done();
}

int FileDBStorage::getMajorVersion() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "getMajorVersion");
  return header->getMajorVersionNumber();
}

void FileDBStorage::setMinorVersion(uint8_t minor) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "setMinorVersion");
  checkUsable();
  beforeChange();
  Undo undo(*this);
  header->setMinorVersionNumber(minor);
  commitHeader();
  undo.done();
}

void FileDBStorage::setPassword(const ZEFPasswordEncryptor& oldPassword, const ZEFPasswordEncryptor& newPassword,
                                uint32_t expirationTime) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "setPassword");
  if (connectInfo->getPassword() != oldPassword) {
    throw ZEFDBException(kSourcePath, __LINE__, zef_err::kWrongPassword);
  }
  checkUsable();
  beforeChange();
  Undo undo(*this);
  header->setPasswordExpirationTime(expirationTime);
  header->setPasswordHeaderHash(newPassword);
  // Every kept digest depends on the password. Inside a batch the database
  // hash under the new password is made when the batch commits.
  databaseHash->forget();
  if (batch) {
    headerCommit().writeUnsealed();
  } else {
    headerCommit().seal(newPassword);
  }
  undo.done();
  connectInfo->setLogicalDBPassword(newPassword);
}

uint64_t FileDBStorage::getHeaderSize() const { return header->getSize(); }
uint32_t FileDBStorage::getRecordLength() const { return header->getFixedRecordLength(); }
uint32_t FileDBStorage::getRecordsAllocated() const { return header->getRecordsAllocated(); }

bool FileDBStorage::isRecordDeleted(FileDBBuffer& buffer) {
  buffer.setPosition(0);
  uint32_t flag = 0;
  buffer.get(flag);
  return flag == 2;
}

void FileDBStorage::incrRecordsAllocated() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "incrRecordsAllocated");
  header->setRecordsAllocated(header->getRecordsAllocated() + 1);
  commitHeader();
}

void FileDBStorage::setPasswordDatabaseHash() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "setPasswordDatabaseHash");
  // Inside a batch the header is sealed once, when the batch commits.
  if (batch) return;
  headerCommit().seal(password());
}

void FileDBStorage::commitHeader() { headerCommit().commit(password(), batch != nullptr); }

FileDBCommit FileDBStorage::headerCommit() { return FileDBCommit(*file, *header, *databaseHash, slotImage.data()); }

void FileDBStorage::syncFile() { file->sync(); }

void FileDBStorage::joinBatch(const void* owner, const ZEFString& marker) {
  if (batch) throw ZEFDBException(kSourcePath, __LINE__, zef_err::kFileLocked, "a batch is open on the table");
  checkUsable();
  std::unique_ptr<Batch> b(new Batch);
  b->owner = owner;
  b->marker = marker;
  b->password = password();
  b->purgeOnClose = purgeOnClose;
  batch = std::move(b);
}

void FileDBStorage::checkChangeBy(const void* manager) const {
  if (batch && batch->owner != manager) {
    throw ZEFDBException(kSourcePath, __LINE__, zef_err::kFileLocked,
                         "a batch of another connection is open on " + file->getFileName().str());
  }
}

ZEFString FileDBStorage::beforeImageName() const { return file->getFileName() + filedb_batch::kBeforeSuffix; }

void FileDBStorage::beforeChange() {
  if (!batch || batch->changed) return;
  // The header from the file, the slots from memory (the same bytes as on
  // disk): no second read of the slots.
  ZEFString headerBytes;
  file->setPosition(0);
  file->read(headerBytes, getHeaderSize());
  std::string image = headerBytes.str();
  image.append(reinterpret_cast<const char*>(slotImage.data()), slotImage.size());
  if (!isStringImage(*connectInfo)) filedb_batch::writeBeforeImage(beforeImageName(), batch->marker, image);
  batch->image = std::move(image);
  batch->changed = true;
}

void FileDBStorage::commitBatch() {
  if (!batch || !batch->changed) return;
  checkUsable();
  headerCommit().sealBatch(password());
}

void FileDBStorage::rollBackBatch() {
  if (!batch) return;
  connectInfo->setLogicalDBPassword(batch->password);
  if (!batch->changed) return;
  try {
    const std::string& image = batch->image;
    file->setSize(image.size());
    file->setPosition(0);
    const uint64_t n = image.size();
    if (n != 0) file->write(image.data(), n);
    syncFile();
    header = readHeaderLike(*file);
    const size_t H = std::min<size_t>(getHeaderSize(), image.size());
    slotImage.assign(image.begin() + static_cast<std::ptrdiff_t>(H), image.end());
    databaseHash->forget();
    recordBuffer.reset();
    workBuffer.reset();
    if (getRecordsAllocated() != 0) makeBuffers();
    unusable = false;
    lastRecordID = buildIndexes();
    purgeOnClose = batch->purgeOnClose;
  } catch (...) {
    unusable = true;
    throw;
  }
}

void FileDBStorage::leaveBatch(bool removeImage) noexcept {
  if (!batch) return;
  const bool changed = batch->changed;
  batch.reset();
  if (!changed || !removeImage) return;
  try {
    if (isStringImage(*connectInfo)) return;
    const ZEFString name = beforeImageName();
    FileDBBinaryFile::remove(name);
    filedb_companion::syncDirectoryAfterRemoval(name);
  } catch (const ZEFDBException& e) {
    // Its marker is gone: the next read-write open or repair removes it.
    e.trace();
  } catch (...) {
  }
}

void FileDBStorage::makeBuffers() {
  const uint32_t L = getRecordLength();
  if (!recordBuffer) recordBuffer.reset(new FileDBBuffer(L));
  if (!workBuffer) workBuffer.reset(new FileDBBuffer(L));
}

const uint8_t* FileDBStorage::slotBytes(uint64_t position) const {
  const uint64_t H = getHeaderSize();
  const uint64_t L = getRecordLength();
  // Slots of length 0 all sit at H and hold nothing (the first decode of
  // one refuses it).
  static const uint8_t kNoBytes[1] = {0};
  if (L == 0 && position == H) return kNoBytes;
  if (position < H || L == 0 || (position - H) % L != 0 || position - H + L > slotImage.size()) {
    throw ZEFDBException(kSourcePath, __LINE__, zef_err::kFileRead,
                         "no slot at this position: " + file->getFileName().str());
  }
  return slotImage.data() + (position - H);
}

void FileDBStorage::readSlot(uint64_t position) {
  makeBuffers();
  const uint8_t* bytes = slotBytes(position);
  recordBuffer->setPosition(0);
  recordBuffer->put(bytes, getRecordLength());
}

void FileDBStorage::writeSlotBytes(uint64_t position, const void* data, uint64_t n) {
  const uint64_t H = getHeaderSize();
  const uint64_t L = getRecordLength();
  if (position < H || L == 0 || n > L) throw ZEFDBException(kSourcePath, __LINE__, zef_err::kInvalidArgument);
  const uint64_t slot = (position - H) / L;
  const uint64_t offset = slot * L;
  const bool append = offset == slotImage.size();
  if ((append && position - H != offset) || (!append && position - H + n > offset + L) || offset > slotImage.size()) {
    throw ZEFDBException(kSourcePath, __LINE__, zef_err::kInvalidArgument);
  }
  if (append && slotImage.empty() && L > kMaxUnprovenRecordLength) {
    // Only a damaged or crafted header gives an empty table such a length
    // (growth goes 1,000 bytes at a time as records need it); its slot
    // would have to be held in memory whole.
    throw ZEFDBException(kSourcePath, __LINE__, zef_err::kFileWrite,
                         "record length of an empty table too large: " + file->getFileName().str());
  }
  if (append) {
    // The new slot in memory first (its bytes after the n given are zero),
    // then the whole slot from there to the file. Grown by a quarter at a
    // time: the slots in memory stay close to the table's size.
    if (slotImage.size() + L > slotImage.capacity()) {
      slotImage.reserve(slotImage.size() + std::max<uint64_t>(L, slotImage.size() / 4));
    }
    slotImage.resize(offset + L, 0);
    if (n != 0) std::memcpy(slotImage.data() + offset, data, n);
    try {
      file->setPosition(position);
      file->write(slotImage.data() + offset, L);
    } catch (...) {
      slotImage.resize(offset);
      throw;
    }
  } else {
    file->setPosition(position);
    file->write(data, n);
    std::memcpy(slotImage.data() + (position - H), data, n);
  }
  databaseHash->slotChanged(static_cast<uint32_t>(slot));
}

void FileDBStorage::checkUsable() const {
  if (unusable) {
    throw ZEFDBException(kSourcePath, __LINE__, zef_err::kFileWrite,
                         "table needs repair after a failed rewrite: " + file->getFileName().str());
  }
}

void FileDBStorage::checkFileLimit(uint64_t headerSize, uint64_t slots, uint64_t recordLength) const {
  if (recordLength > 0xFFFFFFFFull || headerSize + slots * recordLength > 0xFFFFFFFFull) {
    throw ZEFDBException(kSourcePath, __LINE__, zef_err::kFileWrite,
                         "table file would reach 4 GiB: " + file->getFileName().str());
  }
}

std::unique_ptr<FileDBHeader> FileDBStorage::readHeaderLike(FileDBBinaryFile& f) const {
  const ZEFAlgorithmFactory& fac = factory();
  if (header->isKindOf(FileDBHeaderV6::getClassName()))
    return std::unique_ptr<FileDBHeader>(new FileDBHeaderV6(fac, f));
  if (header->isKindOf(FileDBHeaderV4::getClassName()))
    return std::unique_ptr<FileDBHeader>(new FileDBHeaderV4(fac, f));
  return std::unique_ptr<FileDBHeader>(new FileDBHeaderV3(fac, f));
}

void FileDBStorage::resize(uint64_t needed) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "resize");
  checkUsable();
  const uint32_t L = getRecordLength();
  const uint32_t N = getRecordsAllocated();
  const uint64_t H = getHeaderSize();
  if (needed <= L) return;
  uint64_t grown = L;
  while (grown < needed) grown += 1000;
  checkFileLimit(H, N, grown);
  const uint32_t newL = static_cast<uint32_t>(grown);
  beforeChange();

  // The grown slots in memory: each slot keeps its bytes, padded with zero
  // bytes to the new length.
  SlotImage grownImage;
  try {
    grownImage.assign(uint64_t(N) * newL, 0);
  } catch (const std::bad_alloc&) {
    throw ZEFDBException(kSourcePath, __LINE__, zef_err::kFileWrite,
                         "table too large to grow in memory: " + file->getFileName().str());
  }
  for (uint32_t i = 0; i < N; ++i)
    std::memcpy(grownImage.data() + uint64_t(i) * newL, slotImage.data() + uint64_t(i) * L, L);

  // The copy's header: the new length, a new salt and both hashes, the
  // database hash computed from the grown slots in memory, which are then
  // written behind it. The in-memory header then becomes this one (its salt
  // and hashes included), so the table holds exactly the copy's bytes.
  FileDBKeptCopy rewrite(*file, !isStringImage(*connectInfo), unusable);
  FileDBBinaryFile& tmp = rewrite.copy();
  std::unique_ptr<FileDBHeader> second = readHeaderLike(*file);
  std::unique_ptr<FileDBDatabaseHash> grownHash(new FileDBDatabaseHash(factory(), second->getMajorVersionNumber()));
  second->setFixedRecordLength(newL);
  second->setPasswordHeaderHash(password());
  second->storePasswordDatabaseHash(
      grownHash->compute(FileDBDatabaseHash::prefixOf(*second), grownImage.data(), N, newL, password()));
  tmp.setPosition(0);
  second->persist(tmp);
  tmp.setPosition(H);
  writeWhole(tmp, grownImage.data(), grownImage.size());
  rewrite.copyComplete();

  rewrite.touchTable();
  file->setSize(H + grownImage.size());
  second->persist(*file);
  file->setPosition(H);
  writeWhole(*file, grownImage.data(), grownImage.size());
  rewrite.finish();

  header = std::move(second);
  slotImage.swap(grownImage);
  databaseHash = std::move(grownHash);
  recordBuffer.reset(new FileDBBuffer(newL));
  workBuffer.reset(new FileDBBuffer(newL));

  // Every position has moved: indexes that could not be read again would
  // send later operations to the wrong slots, so a failure here leaves the
  // storage refusing further operations (the file itself is complete).
  try {
    lastRecordID = buildIndexes();
  } catch (...) {
    unusable = true;
    throw;
  }
}

void FileDBStorage::purge() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "purge");
  const uint32_t L = getRecordLength();
  const uint32_t N = getRecordsAllocated();
  const uint64_t H = getHeaderSize();

  // The slots kept: those whose flag is exactly 1, in their order.
  std::vector<uint32_t> kept;
  kept.reserve(N);
  for (uint32_t i = 0; i < N; ++i) {
    const uint8_t* b = slotImage.data() + uint64_t(i) * L;
    if (L >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1) kept.push_back(i);
  }
  const uint32_t count = static_cast<uint32_t>(kept.size());

  // The header first (the kept count, a new salt, both hashes, the database
  // hash from the kept slots in memory), then the kept slots behind it.
  FileDBKeptCopy rewrite(*file, !isStringImage(*connectInfo), unusable);
  FileDBBinaryFile& tmp = rewrite.copy();
  std::unique_ptr<FileDBHeader> second = readHeaderLike(*file);
  second->setRecordsAllocated(count);
  second->setPasswordHeaderHash(password());
  second->storePasswordDatabaseHash(
      databaseHash->computeSelected(FileDBDatabaseHash::prefixOf(*second), slotImage.data(), N, L, kept, password()));
  auto writeKept = [&](FileDBBinaryFile& f) {
    second->persist(f);
    f.setPosition(H);
    // Runs of consecutive kept slots go in one write each.
    for (size_t a = 0; a < kept.size();) {
      size_t b = a + 1;
      while (b < kept.size() && kept[b] == kept[b - 1] + 1) ++b;
      writeWhole(f, slotImage.data() + uint64_t(kept[a]) * L, uint64_t(b - a) * L);
      a = b;
    }
  };
  writeKept(tmp);
  rewrite.copyComplete();

  rewrite.touchTable();
  writeKept(*file);
  file->setSize(H + uint64_t(count) * L);
  rewrite.finish();
}
