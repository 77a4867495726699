// FileDBTableStorage: the record operations that the three table storages
// share, written once over the table's types.
//
// `Schema` is the table family's schema (FileDBKeySchema, ...,
// filedbtableschema.h): its types, file type, minor versions and index keys,
// from which the lookups by kind, the update's uniqueness rules and the
// version and type checks are made here. `Table` is the table storage class
// itself (FileDBKeyStorage, ...); it supplies the rest of what differs:
//   static constexpr const char* kSourcePath;        exceptions and trace
//   static constexpr bool kRenumbersAtConnect;       slots enter through renumberAndAdd
//   static constexpr const char* kUpgradeTraceName;  "getRecordFieldsAt_V1" / "_V0"
//   std::unique_ptr<Fields> makeFields(const Record&, uint32_t flag, Fields* slot);  // may take slot's encoding
//   bool addRecordToIndexes(Fields&, FileDBIterator&, uint32_t& highest);
//   void finishBuildIndexes(uint32_t badCount);
//
// Records are never kept in memory: the indexes hold slot positions, and every
// read decodes the record again from its slot. Every record operation makes
// all of its checks before it writes anything; the file is written and the
// header committed before the indexes change, and a write or commit that
// fails is undone on disk (see FileDBStorage::Undo), so a refused or failed
// operation leaves the file and the indexes as they were.
#ifndef DBFILE_FILEDBTABLESTORAGE_H
#define DBFILE_FILEDBTABLESTORAGE_H

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "filedbbinaryfile.h"
#include "filedbbuffer.h"
#include "filedbheader.h"
#include "filedbiterator.h"
#include "filedbmultiindex.h"
#include "filedbstorage.h"
#include "filedbuniqueindex.h"
#include "zef/zefasn.h"
#include "zef/zefdbmanager.h"
#include "zef/zeferrors.h"
#include "zef/zefexception.h"
#include "zef/zeftrace.h"

template <class Table, class SchemaT>
class FileDBTableStorage : public FileDBStorage {
 public:
  using Schema = SchemaT;
  using Record = typename Schema::Record;
  using Fields = typename Schema::Fields;
  using MasterIndex = typename Schema::MasterIndex;
  using Entry = typename Schema::Entry;
  using Container = typename Schema::Container;

  // The table's indexes.
  MasterIndex masterIndex;

  // Attaches to an existing table file: the storage the process already has
  // for it, counted one use more, or a new one entered in the map. Over a
  // string image, always a new storage of its own. Never null.
  static Table* connectFile(const ZEFDBConnectInfo& d, const ZEFString& fileName) {
    ZEFTraceScope t(zef_trace::kComponentDB, Table::kSourcePath, __LINE__, "connectFile");
    if (!d.isKindOf(ZEFDBConnectInfo::FILE::getClassName())) return new Table(d, fileName);
    if (FileDBStorage* s = FileDBStorage::connectFile(d, fileName, Table::getClassName())) {
      return static_cast<Table*>(s);
    }
    std::unique_ptr<Table> s(new Table(d, fileName));
    fileMap.insert(fileName, s.get(), *s->getFile(), Table::getClassName());
    return s.release();
  }

  // Creates a table file (or image) that holds only a header.
  static void newFile(const ZEFDBConnectInfo& d, const ZEFString& fileName) {
    ZEFTraceScope t(zef_trace::kComponentDB, Table::kSourcePath, __LINE__, "newFile");
    FileDBStorage::newFile(d, fileName, Schema::kCurrentMinorVersion, Schema::kFileType);
  }

  // Gives back one connection's use and sets the pointer null; the last use
  // destroys the storage (compacting the file) and, with deleteFile, removes
  // the file. Never fails.
  static void disconnect(Table*& storage, bool deleteFile) {
    ZEFTraceScope t(zef_trace::kComponentDB, Table::kSourcePath, __LINE__, "disconnect");
    FileDBStorage* s = storage;
    storage = nullptr;
    disconnectStorage(s, deleteFile);
  }

  // Appends the record; the caller's record receives the new identifier.
  // Throws 574013 "recordID rollover", 574020.. for a unique key taken.
  void insertRecord(Record& record) {
    ZEFTraceScope t(zef_trace::kComponentDB, Table::kSourcePath, __LINE__, "insertRecord");
    checkUsable();
    const uint32_t id = lastRecordID + 1;
    if (id == 0) throw ZEFDBException(Table::kSourcePath, __LINE__, zef_err::kRecordIDRollover, "recordID rollover");
    record.setRecordID(ZEFDBUtility::recordIDToASN(id));
    std::unique_ptr<Fields> fields = self().makeFields(record, 1, nullptr);
    masterIndex.uniqueKeyIntegrityCheck(*fields);
    if (fields->getSize() > getRecordLength()) resize(fields->getSize());
    {
      // The geometry in one fixed order, whatever the compiler's order of arguments.
      const uint32_t length = getRecordLength();
      const uint64_t slots = uint64_t(getRecordsAllocated()) + 1;
      checkFileLimit(getHeaderSize(), slots, length);
    }

    beforeChange();
    // An empty table's record length is not yet borne out by the file (a
    // damaged or crafted header may claim gigabytes): its first slot is
    // encoded into a buffer of the record's own size and written padded
    // with zero bytes, and the record buffers come with the first read.
    std::unique_ptr<FileDBBuffer> own;
    if (!recordBuffer) own.reset(new FileDBBuffer(static_cast<uint32_t>(fields->getSize())));
    FileDBBuffer& encoded = own ? *own : *recordBuffer;
    encoded.reset();
    fields->toBuffer(encoded);
    Undo undo(*this);
    const uint64_t position = file->setPosition(0, FileDBBinaryFile::FromEnd);
    writeSlotBytes(position, encoded.getData(), own ? fields->getSize() : getRecordLength());
    incrRecordsAllocated();
    undo.done();

    lastRecordID = id;
    afterCommit([&] { masterIndex.insert(position, *fields); });
  }

  // Replaces the stored record that the kind's key of the given record
  // selects; the record keeps its identifier and its slot. Throws 571002 for
  // a kind the table does not have, 574014 "no matching record", 574021..
  // when a new unique key belongs to another record.
  void updateRecordByIndex(UniqueIndexKind kind, Record& record) {
    ZEFTraceScope t(zef_trace::kComponentDB, Table::kSourcePath, __LINE__, "updateRecordByIndex");
    checkUsable();
    const uint32_t k = static_cast<uint32_t>(kind);
    std::unique_ptr<Fields> fields = self().makeFields(record, 1, nullptr);
    uint32_t id = 0;
    if (!findUniqueOfFields(k, *fields, id) || masterIndex.find(id) == nullptr) {
      throw ZEFDBException(Table::kSourcePath, __LINE__, zef_err::kNoMatchingRecord, "no matching record");
    }
    checkUpdateConflicts(*masterIndex.find(id), *fields);

    // The label and digests do not depend on the identifier: only the
    // identifier and the encoding that embeds it change.
    record.setRecordID(ZEFDBUtility::recordIDToASN(id));
    fields->recordID = id;
    fields->encoding = ZEFASNUtility::getDEREncoding(record);
    if (fields->getSize() > getRecordLength()) {
      resize(fields->getSize());
      if (masterIndex.find(id) == nullptr)
        throw ZEFDBException(Table::kSourcePath, __LINE__, zef_err::kNoMatchingRecord);
    }
    const uint64_t position = masterIndex.find(id)->position;

    makeBuffers();
    workBuffer->reset();
    fields->toBuffer(*workBuffer);
    rewriteSlot(position, *workBuffer, true);

    afterCommit([&] {
      Entry stored = *masterIndex.find(id);
      masterIndex.erase(id, stored);
      masterIndex.insert(position, *fields);
    });
  }

  // Marks the matching record deleted; false when none matches.
  bool deleteRecordByIndex(UniqueIndexKind kind, const ZEFASNObject& key) {
    ZEFTraceScope t(zef_trace::kComponentDB, Table::kSourcePath, __LINE__, "deleteRecordByIndex");
    checkUsable();
    uint64_t position = 0;
    uint32_t id = 0;
    if (!findUnique(static_cast<uint32_t>(kind), key, position, id)) return false;
    const Entry* entry = masterIndex.find(id);
    if (entry == nullptr) return false;
    position = entry->position;

    readSlot(position);
    workBuffer->reset();
    workBuffer->put(recordBuffer->getData(), getRecordLength());
    workBuffer->setPosition(0);
    const uint32_t deleted = 2;
    workBuffer->put(deleted);
    rewriteSlot(position, *workBuffer);

    purgeOnClose = true;
    afterCommit([&] {
      Entry stored = *entry;
      masterIndex.erase(id, stored);
    });
    return true;
  }

  // Deletes every record the kind selects; their number.
  uint32_t deleteRecordByIndex(MultiIndexKind kind, const ZEFASNObject& key) {
    ZEFTraceScope t(zef_trace::kComponentDB, Table::kSourcePath, __LINE__, "deleteRecordByIndex");
    checkUsable();
    std::vector<uint32_t> ids;
    const uint32_t k = static_cast<uint32_t>(kind);
    if (k == 0) {
      FileDBIterator it(Table::getClassName());
      for (;;) {
        std::unique_ptr<Fields> fields(getRecordFieldsAt(it));
        if (!fields) break;
        ids.push_back(fields->recordID);
        ++it.slotNumber;
      }
    } else {
      ZEFBuffer digest;
      FileDBMultiIndex* index = multiIndex(k, key, digest);
      for (const MultiIndexValue* v = index->find(digest); v != nullptr; v = index->findNext()) {
        ids.push_back(v->recordID);
      }
    }
    uint32_t count = 0;
    for (uint32_t id : ids) {
      if (deleteRecordByIndex(UniqueIndexKind{0}, ZEFDBUtility::recordIDToASN(id))) ++count;
    }
    return count;
  }

  // A new record (the caller's) or null when the key is not indexed.
  Record* getRecordByIndex(UniqueIndexKind kind, const ZEFASNObject& key) {
    ZEFTraceScope t(zef_trace::kComponentDB, Table::kSourcePath, __LINE__, "getRecordByIndex");
    checkUsable();
    uint64_t position = 0;
    uint32_t id = 0;
    if (!findUnique(static_cast<uint32_t>(kind), key, position, id)) return nullptr;
    return getRecordAt(position);
  }

  // A new container (the caller's) of every record the kind selects.
  Container* getRecordByIndex(MultiIndexKind kind, const ZEFASNObject& key) {
    ZEFTraceScope t(zef_trace::kComponentDB, Table::kSourcePath, __LINE__, "getRecordByIndex");
    checkUsable();
    auto container = std::make_unique<Container>();
    const uint32_t k = static_cast<uint32_t>(kind);
    if (k == 0) {
      FileDBIterator it(Table::getClassName());
      while (Record* r = getRecordAt(it)) {
        container->push(r);
        ++it.slotNumber;
      }
    } else {
      ZEFBuffer digest;
      FileDBMultiIndex* index = multiIndex(k, key, digest);
      std::vector<uint64_t> positions;
      for (const MultiIndexValue* v = index->find(digest); v != nullptr; v = index->findNext()) {
        positions.push_back(v->position);
      }
      for (uint64_t p : positions) container->push(getRecordAt(p));
    }
    return container.release();
  }

  // 1 when the key is indexed, else 0.
  uint32_t getRecordCountByIndex(UniqueIndexKind kind, const ZEFASNObject& key) {
    ZEFTraceScope t(zef_trace::kComponentDB, Table::kSourcePath, __LINE__, "getRecordCountByIndex");
    uint64_t position = 0;
    uint32_t id = 0;
    return findUnique(static_cast<uint32_t>(kind), key, position, id) ? 1 : 0;
  }

  // Kind 0: the slots of the file (deleted ones included until compaction);
  // otherwise the records the multi index holds for the key.
  uint32_t getRecordCountByIndex(MultiIndexKind kind, const ZEFASNObject& key) {
    ZEFTraceScope t(zef_trace::kComponentDB, Table::kSourcePath, __LINE__, "getRecordCountByIndex");
    const uint32_t k = static_cast<uint32_t>(kind);
    if (k == 0) return getRecordsAllocated();
    ZEFBuffer digest;
    FileDBMultiIndex* index = multiIndex(k, key, digest);
    uint32_t count = 0;
    for (const MultiIndexValue* v = index->find(digest); v != nullptr; v = index->findNext()) ++count;
    return count;
  }

  // The records in use, as the indexes count them.
  uint32_t getRecordsInUse() const { return static_cast<uint32_t>(masterIndex.size()); }

  // The record in the slot at position, or null when the slot is deleted.
  Record* getRecordAt(uint64_t position) {
    ZEFTraceScope t(zef_trace::kComponentDB, Table::kSourcePath, __LINE__, "getRecordAt");
    checkUsable();
    std::unique_ptr<Fields> fields(getRecordFieldsAt(position));
    if (!fields) return nullptr;
    auto record = std::make_unique<Record>();
    ZEFASNUtility::setDEREncoding(*record, fields->encoding);
    return record.release();
  }

  // The record of the first slot in use at or after the iterator's slot; the
  // iterator is left on that slot. Null at the end of the table.
  Record* getRecordAt(FileDBIterator& it) {
    ZEFTraceScope t(zef_trace::kComponentDB, Table::kSourcePath, __LINE__, "getRecordAt");
    checkUsable();
    for (;;) {
      const uint64_t position = slotPosition(it);
      if (position == 0) return nullptr;
      if (Record* r = getRecordAt(position)) return r;
      ++it.slotNumber;
    }
  }

  // The fields of the slot at position, or null when the slot is deleted.
  Fields* getRecordFieldsAt(uint64_t position) {
    ZEFTraceScope t(zef_trace::kComponentDB, Table::kSourcePath, __LINE__, "getRecordFieldsAt");
    readSlot(position);
    if (isRecordDeleted(*recordBuffer)) return nullptr;
    return new Fields(*recordBuffer);
  }

  // The fields of the first slot in use at or after the iterator's slot.
  Fields* getRecordFieldsAt(FileDBIterator& it) {
    ZEFTraceScope t(zef_trace::kComponentDB, Table::kSourcePath, __LINE__, "getRecordFieldsAt");
    for (;;) {
      const uint64_t position = slotPosition(it);
      if (position == 0) return nullptr;
      if (Fields* f = getRecordFieldsAt(position)) return f;
      ++it.slotNumber;
    }
  }

 protected:
  FileDBTableStorage(const ZEFDBConnectInfo& d, const ZEFString& fileName) : FileDBStorage(d, fileName) {}

  // The table storage's part of connecting: the minor version and file type
  // checked, every slot indexed, and the database hash (running meanwhile)
  // checked. A content mismatch is the fault reported whatever else failed;
  // an upgrade of an old file writes only after the hash has been checked.
  void connectTable() {
    try {
      validateMinorVersionNumber();
      validateFileType();
      if (upgradeOnConnect()) verifyDatabaseHash();
      lastRecordID = buildIndexes();
    } catch (...) {
      verifyDatabaseHash();
      throw;
    }
    verifyDatabaseHash();
  }

  void validateMinorVersionNumber() override {
    const uint8_t minor = header->getMinorVersionNumber();
    if (minor != Schema::kOldMinorVersion && minor != Schema::kCurrentMinorVersion) {
      throw ZEFDBException(Table::kSourcePath, __LINE__, zef_err::kBadFile);
    }
  }

  void validateFileType() override {
    const ZEFBuffer type = header->getFileType();
    if (type.getLength() != 8 || std::memcmp(type.getData(), Schema::kFileType, 8) != 0) {
      throw ZEFDBException(Table::kSourcePath, __LINE__, zef_err::kBadFile);
    }
  }

  uint32_t buildIndexes() override {
    ZEFTraceScope t(zef_trace::kComponentDB, Table::kSourcePath, __LINE__, "buildIndexes");
    FileDBIterator it(Table::getClassName());
    uint32_t highest = 0;
    uint32_t bad = 0;
    masterIndex.erase();
    const bool upgrade = upgradeOnConnect();
    uint32_t live = 0;
    {
      // Sorted once at the end, also when a slot fails on the way.
      struct Bulk {
        MasterIndex& index;
        explicit Bulk(MasterIndex& i) : index(i) { index.beginBulk(); }
        ~Bulk() { index.endBulk(); }
      } bulk(masterIndex);
      // Slots shorter than any record's fields (a damaged or crafted header)
      // are read one by one: the first refuses the table.
      if (!upgrade && Table::kRenumbersAtConnect && getRecordsAllocated() >= kParallelDecodeSlots &&
          getRecordLength() >= kParallelDecodeLength) {
        live = decodeInParallelAndAdd(highest, bad);
      } else {
        for (;;) {
          std::unique_ptr<Fields> fields(upgrade ? getRecordFieldsAtUpgrade(it) : getRecordFieldsAt(it));
          if (!fields) break;
          ++live;
          if (!self().addRecordToIndexes(*fields, it, highest)) ++bad;
        }
      }
    }
    // Slots not in use (deleted, or left by a compaction that failed): the
    // last disconnect of a read-write connection compacts the file.
    if (isReadWrite() && live < getRecordsAllocated()) purgeOnClose = true;
    if (upgrade) setMinorVersion(Schema::kCurrentMinorVersion);
    self().finishBuildIndexes(bad);
    return highest;
  }

  // The key and key-pair tables' way of entering a slot read at connect time:
  // identifiers made strictly increasing in file order, the record's own
  // identifier made that of the slot, every digest computed again.
  bool renumberAndAdd(Fields& fields, FileDBIterator& it, uint32_t& highest) {
    ZEFTraceScope t(zef_trace::kComponentDB, Table::kSourcePath, __LINE__, "addRecordToIndexes");
    bool bad = false;
    if (fields.recordID <= highest) {
      fields.recordID = highest + 1;
      bad = true;
    }
    Record record;
    ZEFASNUtility::setDEREncoding(record, fields.encoding);
    if (bad || ZEFDBUtility::asnToRecordID(record.getRecordID()) != fields.recordID) {
      if (!bad) bad = true;
      record.setRecordID(ZEFDBUtility::recordIDToASN(fields.recordID));
      fields.encoding = ZEFASNUtility::getDEREncoding(record);
    }
    std::unique_ptr<Fields> rebuilt = self().makeFields(record, fields.recordFlag, &fields);
    if (fields.recordID > highest) highest = fields.recordID;
    const uint64_t position = slotPosition(it);
    masterIndex.insert(position, std::move(*rebuilt));
    ++it.slotNumber;
    return !bad;
  }

  // The byte offset of the iterator's slot, 0 past the last. The geometry is
  // read in one fixed order (records allocated, record length, header size),
  // so that the trace does not depend on the compiler's order of arguments.
  uint64_t slotPosition(const FileDBIterator& it) const {
    const uint32_t slots = getRecordsAllocated();
    const uint32_t length = getRecordLength();
    return it.getFilePosition(getHeaderSize(), length, slots);
  }

  [[noreturn]] static void wrongKind(int line) {
    throw ZEFDBException(Table::kSourcePath, line, zef_err::kInvalidArgument, "asnObj is invalid - wrong type");
  }

 private:
  using Keys = typename Schema::Keys;

  Table& self() { return static_cast<Table&>(*this); }

  // The record a unique kind's key of the caller's lookup object selects:
  // sets position and id and answers true when the key is indexed. Kind 0
  // is the record identifier. Throws 571002 for a kind the table does not
  // have.
  bool findUnique(uint32_t kind, const ZEFASNObject& key, uint64_t& position, uint32_t& id) {
    if (kind == 0) {
      const uint32_t wanted = ZEFDBUtility::asnToRecordID(ZEFDBUtility::downcastInteger(key));
      const Entry* entry = masterIndex.find(wanted);
      if (entry == nullptr) return false;
      position = entry->position;
      id = wanted;
      return true;
    }
    const UniqueIndexValue* v = nullptr;
    if (!Keys::findUnique(masterIndex, kind, key, factory(), v)) wrongKind(__LINE__);
    if (v == nullptr) return false;
    position = v->position;
    id = static_cast<uint32_t>(v->recordID);
    return true;
  }

  // The same with the kind's key taken from a record's fields (an update's
  // key): sets id only.
  bool findUniqueOfFields(uint32_t kind, const Fields& fields, uint32_t& id) {
    if (kind == 0) {
      id = fields.recordID;
      return true;
    }
    const UniqueIndexValue* v = nullptr;
    if (!Keys::findUniqueOf(masterIndex, kind, fields, v)) wrongKind(__LINE__);
    if (v == nullptr) return false;
    id = static_cast<uint32_t>(v->recordID);
    return true;
  }

  // The update's uniqueness rule for every unique key: the record's new key
  // differs from the stored one and another record has it.
  void checkUpdateConflicts(const Entry& stored, const Fields& updated) {
    Keys::checkUpdate(masterIndex, stored, updated, Table::kSourcePath, __LINE__);
  }

  // The multi index of a kind other than 0, and in digest the key of the
  // caller's lookup object. Throws 571002 for a kind the table does not have.
  FileDBMultiIndex* multiIndex(uint32_t kind, const ZEFASNObject& key, ZEFBuffer& digest) {
    FileDBMultiIndex* index = Keys::multiIndex(masterIndex, kind, key, factory(), digest);
    if (index == nullptr) wrongKind(__LINE__);
    return index;
  }

  // Tables from this many slots on decode their records on several threads.
  static constexpr uint32_t kParallelDecodeSlots = 256;
  static constexpr uint32_t kParallelDecodeLength = 64;
  static constexpr uint32_t kDecodeChunk = 32;
  static constexpr unsigned kDecodeThreads = 4;

  // What a decoding thread made of one slot.
  struct Decoded {
    bool inUse = false;
    uint32_t slotID = 0;
    uint32_t ownID = 0;
    std::unique_ptr<Fields> rebuilt;
    std::exception_ptr error;
  };

  // renumberAndAdd over every slot, with the work that does not depend on
  // the slots before (decoding the slot and its record, the digests of the
  // record's fields) done on up to kDecodeThreads threads, and the
  // renumbering and the index entries made in file order on this one. A
  // slot whose decoding failed on a thread is read again here the ordinary
  // way, so that it fails (or, renumbered, succeeds) exactly as it would.
  // Nothing but the slots in memory and each thread's own buffer is touched
  // by the threads.
  // The slots in use.
  uint32_t decodeInParallelAndAdd(uint32_t& highest, uint32_t& bad) {
    const uint32_t N = getRecordsAllocated();
    const uint32_t L = getRecordLength();
    const uint64_t H = getHeaderSize();
    std::vector<Decoded> decoded(N);
    std::atomic<uint32_t> next{0};
    auto work = [&]() noexcept {
      try {
        FileDBBuffer buffer(L);
        for (;;) {
          const uint32_t first = next.fetch_add(kDecodeChunk);
          if (first >= N) return;
          const uint32_t last = std::min<uint64_t>(uint64_t(first) + kDecodeChunk, N);
          for (uint32_t i = first; i < last; ++i) decodeSlot(buffer, slotImage.data() + uint64_t(i) * L, L, decoded[i]);
        }
      } catch (...) {
        // No buffer: the slots left undecoded are read again below.
      }
    };
    std::vector<std::thread> threads;
    for (unsigned k = 1; k < kDecodeThreads; ++k) {
      try {
        threads.emplace_back(work);
      } catch (const std::system_error&) {
        break;
      }
    }
    work();
    for (std::thread& th : threads) th.join();

    FileDBIterator it(Table::getClassName());
    uint32_t live = 0;
    for (uint32_t i = 0; i < N; ++i) {
      Decoded& d = decoded[i];
      if (d.error || (d.inUse && !d.rebuilt) || (!d.inUse && !slotDeleted(i))) {
        it.slotNumber = i;
        std::unique_ptr<Fields> fields(getRecordFieldsAt(it));
        if (fields && it.slotNumber == i) {
          ++live;
          if (!self().addRecordToIndexes(*fields, it, highest)) ++bad;
        }
        continue;
      }
      if (!d.inUse) continue;
      ++live;
      uint32_t id = d.slotID;
      bool renumbered = false;
      if (id <= highest) {
        id = highest + 1;
        renumbered = true;
      }
      if (renumbered || d.ownID != id) ++bad;
      d.rebuilt->recordID = id;
      if (id > highest) highest = id;
      masterIndex.insert(H + uint64_t(i) * L, std::move(*d.rebuilt));
      d.rebuilt.reset();
    }
    return live;
  }

  bool slotDeleted(uint32_t i) const {
    const uint8_t* b = slotImage.data() + uint64_t(i) * getRecordLength();
    return getRecordLength() >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 2;
  }

  void decodeSlot(FileDBBuffer& buffer, const uint8_t* slot, uint32_t L, Decoded& d) noexcept {
    try {
      buffer.setPosition(0);
      buffer.put(slot, L);
      buffer.setPosition(0);
      uint32_t flag = 0;
      buffer.get(flag);
      if (flag == 2) return;
      d.inUse = true;
      Fields fields(buffer);
      d.slotID = fields.recordID;
      Record record;
      ZEFASNUtility::setDEREncoding(record, fields.encoding);
      d.ownID = ZEFDBUtility::asnToRecordID(record.getRecordID());
      d.rebuilt = self().makeFields(record, fields.recordFlag, &fields);
    } catch (...) {
      d.error = std::current_exception();
    }
  }

  bool upgradeOnConnect() const { return header->getMinorVersionNumber() == Schema::kOldMinorVersion && isReadWrite(); }

  // Brings the indexes into step with a change already committed to the
  // file. When that fails (out of memory), they are read again from the
  // file; when even that fails, the storage refuses every operation rather
  // than answer from indexes that disagree with the file.
  template <class F>
  void afterCommit(F&& step) {
    try {
      step();
    } catch (...) {
      try {
        lastRecordID = buildIndexes();
      } catch (...) {
        markUnusable();
      }
      throw;
    }
  }

  // Reads a slot of a file of the old minor version opened read-write: the
  // bytes after the encoded fields are set to zero, deleted slots are passed
  // over (and make the file compacted at the last disconnect).
  Fields* getRecordFieldsAtUpgrade(FileDBIterator& it) {
    ZEFTraceScope t(zef_trace::kComponentDB, Table::kSourcePath, __LINE__, Table::kUpgradeTraceName);
    const uint32_t length = getRecordLength();
    for (;;) {
      const uint32_t slots = getRecordsAllocated();
      const uint64_t position = it.getFilePosition(getHeaderSize(), length, slots);
      if (position == 0) return nullptr;
      readSlot(position);
      auto fields = std::make_unique<Fields>(*recordBuffer);
      const uint64_t end = fields->getSize();
      const uint8_t* bytes = recordBuffer->getData();
      bool dirty = false;
      for (uint64_t i = end; i < length && !dirty; ++i) dirty = bytes[i] != 0;
      if (dirty) {
        workBuffer->reset();
        Undo undo(*this);
        undo.protectSlot(position);
        writeSlotBytes(position + end, workBuffer->getData(), length - end);
        setPasswordDatabaseHash();
        undo.done();
      }
      if (fields->recordFlag == 2) {
        ++it.slotNumber;
        purgeOnClose = true;
        continue;
      }
      return fields.release();
    }
  }

  // Writes a whole slot in place and commits the database hash; undone on
  // disk when either fails. With journal (a new record over the old one),
  // the old slot is first kept in the update journal, so that a process
  // killed during the write leaves a table the repair entry can put back; a
  // delete changes only the flag, which a torn write leaves old or new.
  void rewriteSlot(uint64_t position, FileDBBuffer& buffer, bool journal = false) {
    beforeChange();
    // Inside a batch the before-image already keeps the old slot.
    std::unique_ptr<FileDBUpdateJournal> kept;
    if (journal && !inBatch()) kept = journalUpdate(position);
    Undo undo(*this);
    undo.protectSlot(position);
    writeSlotBytes(position, buffer.getData(), getRecordLength());
    setPasswordDatabaseHash();
    undo.done();
    if (kept) kept->done();
  }
};

#endif  // DBFILE_FILEDBTABLESTORAGE_H
