// FileDBStorage: the base of the three table storages.
//
// One storage stands for one open table file (or string image). It owns the
// file object, the header object of the file's format version, two record
// buffers, a private copy of the connection description (whose password and
// algorithm factory every hash uses), the storage mutex and the in-memory
// database label. Storages of FILE connections are shared by every
// connection of the process that opens the same file, through `fileMap`
// (FileDBFileRegistry, guarded by the library's connectionMutex, which the
// manager holds around connectFile, newFile and disconnect). The manager
// holds `mutex` around every other call; nothing here locks by itself.
//
// Geometry: a header of H bytes (80, 88 or 144), then N slots of the fixed
// record length L; slot i at H + i * L; the file is always H + N * L bytes.
//
// Order of a commit: the slots a change wrote are flushed before the header
// that describes them is written (a barrier), then the header is flushed; a
// header can never reach the disk before its slots. Every create and unlink
// of a table, journal or copy is followed by a flush of its directory.
//
// The rooms of a change: the commit of the header after the slots
// (FileDBCommit: barrier, database hash, header, flush), the journal of an
// update in place (FileDBUpdateJournal, whose bytes are FileDBJournalCodec's),
// the kept copy of a whole-file rewrite (FileDBKeptCopy), and the undo of a
// change that failed part way (Undo, below). A rewrite or undo that fails
// leaves the storage refusing every further operation (the file needs
// repair), so that no later commit can seal a half-written table. A
// read-write open first lets the repair routine put back what a journal, a
// kept copy or a batch's before-image proves (and only that), and removes a
// journal or copy left behind by a sound table; a read-only open refuses a
// table such leftovers prove unfinished (574019, with the hint to run a
// read-write command or repair).
//
// Batches (filedbbatch.h): while the storage is in a batch, changes write
// slots and the header but neither compute the database hash nor flush;
// the first change keeps the table's before-image, and the batch's commit
// seals the table once.
//
// The slots in memory: connecting reads every slot of the table with one read
// into `slotImage`, and from then on the storage keeps it equal to the slots
// on disk (every slot write goes through writeSlotBytes, and an undone change
// puts the old bytes back there too). The database hash of every commit is
// computed from those bytes by `databaseHash`, which keeps per-slot digests or
// saved digest states so that a commit digests only what it must; lookups
// decode records from them. At connect the hash runs on a second thread while
// the calling thread decodes and indexes the same bytes; nothing of the table
// is used before the hash has been checked (verifyDatabaseHash), and the
// thread never outlives the constructor's caller's use of it.
#ifndef DBFILE_FILEDBSTORAGE_H
#define DBFILE_FILEDBSTORAGE_H

#include <cstdint>
#include <exception>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "filedbfileregistry.h"
#include "filedbupdatejournal.h"
#include "zef/zefbuffer.h"

#include "zef/zefconnectinfo.h"
#include "zef/zefmutex.h"
#include "zef/zefpassword.h"
#include "zef/zefstring.h"

class FileDBBinaryFile;
class FileDBBuffer;
class FileDBCommit;
class FileDBDatabaseHash;
class FileDBHeader;

// An allocator whose resize leaves new bytes as they come (the slots in
// memory are read over at once: zero-filling them first would cost a pass).
template <class T>
struct FileDBUninitialisedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = FileDBUninitialisedAllocator<U>;
  };
  FileDBUninitialisedAllocator() = default;
  // Implicit like std::allocator's: containers convert rebound allocators.
  template <class U>
  // NOLINTNEXTLINE(google-explicit-constructor)
  FileDBUninitialisedAllocator(const FileDBUninitialisedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

class FileDBStorage {
 public:
  using SlotImage = std::vector<uint8_t, FileDBUninitialisedAllocator<uint8_t>>;

  // Every storage of a FILE connection, by full file name.
  static FileDBFileRegistry fileMap;

  virtual ~FileDBStorage();
  FileDBStorage(const FileDBStorage&) = delete;
  FileDBStorage& operator=(const FileDBStorage&) = delete;

  static ZEFString getClassName() { return "FileDBStorage"; }
  virtual bool isKindOf(const ZEFString& name) const;
  virtual ZEFString getTypeName() const;

  // --- Sharing (called with connectionMutex held) ---

  // The storage of the process that has the file open, counted one use more,
  // or null when none has. Throws 574016 for another password, 574010 for a
  // read-write connection to a storage opened read-only, 574006 when the file
  // is open as another table (className differs).
  static FileDBStorage* connectFile(const ZEFDBConnectInfo& d, const ZEFString& fileName, const ZEFString& className);
  // Creates a table file (or writes a new header into the image) holding only
  // a header. Throws 574030 when the file exists, and the file errors.
  static void newFile(const ZEFDBConnectInfo& d, const ZEFString& fileName, uint8_t minorVersion,
                      const char fileType[8]);
  // Reads a table file's header, recognising its version: the version-3
  // reading first, then version 4, then version 6, whose failure is final.
  static std::unique_ptr<FileDBHeader> readHeader(const ZEFAlgorithmFactory& factory, FileDBBinaryFile& f);

  // --- Properties (called with mutex held) ---

  ZEFMutex& getMutex() { return mutex; }
  // The password the table has now (changed by setPassword).
  const ZEFPasswordEncryptor& getPassword() const { return connectInfo->getPassword(); }
  FileDBBinaryFile* getFile() const { return file.get(); }
  ZEFString getLabel() const { return dbLabel; }
  void setLabel(const ZEFString& label) { dbLabel = label; }
  bool hasPasswordExpired();
  uint32_t getPasswordExpirationTime();
  void setPasswordExpirationTime(uint32_t time);
  int getMajorVersion();
  void setMinorVersion(uint8_t minor);
  // Throws 574016 unless oldPassword is the storage's password.
  void setPassword(const ZEFPasswordEncryptor& oldPassword, const ZEFPasswordEncryptor& newPassword,
                   uint32_t expirationTime);

  // --- Batches (called with mutex held; the steps on disk are those of
  // filedbbatch.h) ---

  // Makes the storage part of owner's open batch; marker is the batch's
  // marker file (empty for a string image).
  void joinBatch(const void* owner, const ZEFString& marker);
  bool inBatch() const { return batch != nullptr; }
  // Throws 574010 when a batch of another manager than `manager` is open
  // on the storage.
  void checkChangeBy(const void* manager) const;
  // The before-image of this table's file.
  ZEFString beforeImageName() const;
  // Seals the batch's changes of the table: flush, database hash, header,
  // flush. Nothing for a table the batch did not change.
  void commitBatch();
  // Puts the table back as it was when the batch began: image, header,
  // indexes, password. A failure leaves the storage refusing every
  // operation (the before-image stays for the repair).
  void rollBackBatch();
  // Leaves the batch; with removeImage the before-image is removed.
  void leaveBatch(bool removeImage) noexcept;

  // Geometry of the table as the header holds it.
  uint64_t getHeaderSize() const;
  uint32_t getRecordLength() const;
  uint32_t getRecordsAllocated() const;

 protected:
  // Opens an existing table file: version recognition, password and size
  // checks, record buffers. Throws the header's and the file's errors, 574018
  // for connect type 3 on a version-3 file, 574019 for a wrong size.
  FileDBStorage(const ZEFDBConnectInfo& d, const ZEFString& fileName);

  virtual void validateMinorVersionNumber() = 0;
  virtual void validateFileType() = 0;
  // Reads every slot into the table's indexes; the highest record identifier.
  virtual uint32_t buildIndexes() = 0;

  // The table storages' disconnect: one use less; the last destroys the
  // storage and, with deleteFile, removes the file. Never fails.
  static void disconnectStorage(FileDBStorage* storage, bool deleteFile) noexcept;

  bool isRecordDeleted(FileDBBuffer& buffer);
  void incrRecordsAllocated();
  void setPasswordDatabaseHash();
  // Makes the fixed record length at least needed, in steps of 1000 bytes.
  void resize(uint64_t needed);
  // Drops every slot whose flag is not 1 (only from the destructor).
  void purge();

  // Called by every change before its first write: inside a batch, the
  // first change of the table keeps its before-image.
  void beforeChange();

  // Makes the two record buffers of the record length unless they exist
  // (an empty table gets them with its first record).
  void makeBuffers();
  // Copies the slot at position into recordBuffer (from the slots held in
  // memory; 574008 for a position that is no slot's).
  void readSlot(uint64_t position);
  // The bytes of the slot at position as held in memory (574008 as readSlot).
  const uint8_t* slotBytes(uint64_t position) const;
  // The longest record length that the first slot of an empty table may
  // have (the file does not bear a length out before it holds a slot).
  static constexpr uint64_t kMaxUnprovenRecordLength = uint64_t(256) << 20;
  // Writes n bytes at position, within one slot, to the file and to the
  // slots held in memory, and marks the slot changed for the next hash. A
  // position at the end of the table appends a slot: the n bytes, then zero
  // bytes up to the record length. Throws 574009 for the first slot of an
  // empty table whose record length is above kMaxUnprovenRecordLength.
  void writeSlotBytes(uint64_t position, const void* data, uint64_t n);
  // Throws 574019 unless the database hash computed at connect matches the
  // header (waiting for it when it runs on the second thread); once it has,
  // removes what a read-write open of a sound table removes (the stale copy
  // of a rewrite, the stale journal of an update). Later calls do nothing.
  void verifyDatabaseHash();
  // Refuses (574009) when the storage was left unusable by a failed rewrite.
  void checkUsable() const;
  void markUnusable() { unusable = true; }
  // Refuses (574009) a change that would take the file to 4 GiB or more,
  // which no connection could open again.
  void checkFileLimit(uint64_t headerSize, uint64_t slots, uint64_t recordLength) const;

  // Undoes on disk a change that failed part way: made before the first
  // write of a change, it keeps the header bytes and the size of the file
  // (and, with protectSlot, the bytes of one slot); unless done() is called,
  // its destructor writes them back and reads the header again. When even
  // that fails the storage refuses every further operation.
  class Undo {
   public:
    explicit Undo(FileDBStorage& storage);
    ~Undo();
    Undo(const Undo&) = delete;
    Undo& operator=(const Undo&) = delete;
    void protectSlot(uint64_t position);
    void done() { done_ = true; }

   private:
    FileDBStorage& storage_;
    std::vector<uint8_t> header_;
    uint64_t size_ = 0;
    uint64_t slotPosition_ = 0;
    std::vector<uint8_t> slot_;
    bool done_ = false;
  };
  friend class Undo;

  // The journal of an update in place of the slot at position, written and
  // flushed before the slot is rewritten (nothing kept for a string image).
  std::unique_ptr<FileDBUpdateJournal> journalUpdate(uint64_t position);

  const ZEFPasswordEncryptor& password() const { return connectInfo->getPassword(); }
  const ZEFAlgorithmFactory& factory() const { return connectInfo->getAlgorithmFactory(); }
  bool isReadWrite() const { return connectInfo->getAccessMode() == ZEFDBConnectInfo::ReadWrite; }

  std::unique_ptr<ZEFDBConnectInfo> connectInfo;
  std::unique_ptr<FileDBBinaryFile> file;
  std::unique_ptr<FileDBHeader> header;
  std::unique_ptr<FileDBBuffer> recordBuffer;
  std::unique_ptr<FileDBBuffer> workBuffer;
  uint32_t lastRecordID;
  bool purgeOnClose;
  ZEFMutex mutex;
  ZEFString dbLabel;
  // Every slot of the table, H + i * L on disk at i * L here.
  SlotImage slotImage;
  std::unique_ptr<FileDBDatabaseHash> databaseHash;

 private:
  // Writes the header with new hashes: a new salt and password header hash,
  // the database hash over the slots as they stand, then the header at 0
  // (FileDBCommit; in a batch unsealed).
  void commitHeader();
  // The commit of the header as it stands over the slots held in memory.
  FileDBCommit headerCommit();
  // Flushes a disk file; nothing for a string image.
  void syncFile();

  struct Batch {
    const void* owner = nullptr;
    ZEFString marker;
    bool changed = false;  // the before-image is kept
    std::string image;     // the table as it was
    ZEFPasswordEncryptor password;
    bool purgeOnClose = false;
  };
  std::unique_ptr<Batch> batch;
  // A header object of the same version as `header`, read from f.
  std::unique_ptr<FileDBHeader> readHeaderLike(FileDBBinaryFile& f) const;
  // Reads every slot of the table (the header says how many) into slotImage.
  void readSlotImage();
  // The connect's hash of the slots, on a second thread for a large table.
  void startConnectHash(const ZEFPasswordEncryptor& password);
  void joinConnectHash() noexcept;

  bool unusable = false;
  std::thread connectHashThread;
  ZEFBuffer connectHash;
  std::exception_ptr connectHashError;
  bool hashVerified = false;
};

#endif  // DBFILE_FILEDBSTORAGE_H
