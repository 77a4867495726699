/*
 * Joins the key, key pair and CRL storages into one database, over three files or over strings in
 * memory. Record operations go through onTable or changeTable, which find the storage, take its
 * mutex and run one storage call under it. Changes to several tables are made together by a batch:
 * the open tables join, a marker file lists their before-images, and removing the marker commits.
 * The C functions at the end offer batches and record counts to a host and turn exceptions into
 * error codes.
 */
#include "filedbmanager.h"

#include <map>

#include <array>
#include <exception>
#include <functional>
#include <initializer_list>
#include <type_traits>
#include <utility>
#include <vector>

#include "dbfileglobal.h"
#include "filedbbatch.h"
#include "filedbbinaryfile.h"
#include "filedbcrlstorage.h"
#include "filedbiterator.h"
#include "filedbkeypairstorage.h"
#include "filedbkeystorage.h"
#include "zef/zefdefaults.h"
#include "zef/zeferrors.h"
#include "zef/zefexception.h"
#include "zef/zeffile.h"
#include "zef/zefmutex.h"
#include "zef/zeftrace.h"

namespace {

const char kSourcePath[] = "./dbfile/src/filedbmanager";

// Runs a clean-up when a block is left by an exception (unless dismissed).
template <class F>
class OnFailure {
 public:
  explicit OnFailure(F f) : f_(std::move(f)) {}
  ~OnFailure() {
    // An exception leaving a destructor ends the program, so the clean-up passed in must not
    // throw.
    if (active_) f_();
  }
  OnFailure(const OnFailure&) = delete;
  OnFailure& operator=(const OnFailure&) = delete;
  void dismiss() { active_ = false; }

 private:
  F f_;
  bool active_ = true;
};

// Connects one table file; 574006 (the file cannot be opened) leaves the
// table not enabled, any other database error is thrown on.
template <class Storage>
Storage* connectUnlessMissing(const ZEFDBConnectInfo& d, const ZEFString& name) {
  try {
    return Storage::connectFile(d, name);
  } catch (const ZEFDBException& e) {
    e.trace();
    if (e.getError() != zef_err::kFileOpen) throw;
  }
  return nullptr;
}

}  // namespace

// --- Connecting and releasing ---

FileDBManager::FileDBManager(const ZEFDBConnectInfo& description) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBManager::ctor");
  // The manager keeps a copy of its own, because the password in it is changed later, for example
  // by setDBPassword.
  connectInfo.reset(description.copy());
  if (isFileConnection()) {
    connectFileDatabase();
  } else if (isStringConnection()) {
    connectStringDatabase();
  } else {
    throw ZEFDBException(kSourcePath, __LINE__, zef_err::kInvalidArgument, "connect info type unknown");
  }
}

// Sets the password, creates the files if asked, and then connects. The tables differ in what they
// may lack: the key table must connect, the key pair table may be missing, and the CRL table may
// fail with any database error.
void FileDBManager::connectFileDatabase() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "connectFileDatabase");
  ZEFMutexLock lock(connectionMutex);
  const ZEFString& base = connectInfo->getName();
  const ZEFString keyName = FileDBBinaryFile::fullPathName(base + connectInfo->getKeySuffix());
  const ZEFString keyPairName = FileDBBinaryFile::fullPathName(base + connectInfo->getKeyPairSuffix());
  const ZEFString crlName = FileDBBinaryFile::fullPathName(base + connectInfo->getCRLSuffix());

  const ZEFPasswordEncryptor& password = connectInfo->getPassword();
  // Settled before a file is made or opened, so that the three tables share the default password
  // when the caller gave none or an empty one.
  if (!password.hasPassword() || password.getLength() == 0) {
    connectInfo->setLogicalDBPassword(ZEFDBDefaults::defaultDBPassword());
  }

  const int connectType = connectInfo->getConnectType();
  if (connectType == ZEFDBConnectInfo::CreateV3 || connectType == ZEFDBConnectInfo::CreateV4) {
    // The three names are tested before the first file is made, so finding the third one taken
    // does not leave two new files behind.
    for (const ZEFString* name : {&keyName, &keyPairName, &crlName}) {
      if (zef_access(*name, 0) == 0) throw ZEFDBException(kSourcePath, __LINE__, zef_err::kFileExists);
    }
    FileDBKeyStorage::newFile(*connectInfo, keyName);
    FileDBKeyPairStorage::newFile(*connectInfo, keyPairName);
    FileDBCRLStorage::newFile(*connectInfo, crlName);
  }

  // Two of the names reaching one file (a link) would open it as two
  // tables: refused at once, before anything is held.
  const ZEFString* names[] = {&keyName, &keyPairName, &crlName};
  // Compares the pairs (0,1), (0,2) and (1,2), each once.
  for (int i = 0; i < 3; ++i) {
    for (int j = i + 1; j < 3; ++j) {
      if (FileDBBinaryFile::sameFile(*names[i], *names[j])) {
        throw ZEFDBException(kSourcePath, __LINE__, zef_err::kFileOpen,
                             names[i]->str() + " and " + names[j]->str() + " are one file");
      }
    }
  }

  // Whatever ends the connect gives back the tables already connected.
  OnFailure release([this] { releaseTables(); });
  keyStorage = connectUnlessMissing<FileDBKeyStorage>(*connectInfo, keyName);
  keyPairStorage = connectUnlessMissing<FileDBKeyPairStorage>(*connectInfo, keyPairName);
  try {
    crlStorage = FileDBCRLStorage::connectFile(*connectInfo, crlName);
  } catch (const ZEFDBException& e) {
    // An unreadable CRL file never fails the connection.
    e.trace();
    FileDBCRLStorage::disconnect(crlStorage, false);
  }
  // Thrown while release is still armed, so the key pair and CRL tables that did connect are given
  // back. release was declared after lock and is destroyed first, so its clean-up runs with
  // connectionMutex still held.
  if (keyStorage == nullptr) throw ZEFDBException(kSourcePath, __LINE__, zef_err::kFileOpen);
  release.dismiss();
}

// Only the key table lives in the caller's image. The key pair and CRL tables are made new in the
// manager's own strings at each connect, so what is stored in them does not reach the caller's
// image.
void FileDBManager::connectStringDatabase() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "connectStringDatabase");
  const ZEFString& name = connectInfo->getName();
  const int connectType = connectInfo->getConnectType();
  const bool create = connectType == ZEFDBConnectInfo::CreateV3 || connectType == ZEFDBConnectInfo::CreateV4;
  // A create writes the key table's header into the caller's image: a
  // connect that fails afterwards puts the image back as it was given.
  ZEFString* image = connectInfo->getImage();
  std::unique_ptr<ZEFString> given;
  if (create && image != nullptr) given.reset(new ZEFString(*image));
  // STRING storages never enter the file map, so connecting needs no
  // connectionMutex; giving back on failure does (disconnect reads the map).
  OnFailure release([this, image, &given] {
    ZEFMutexLock lock(connectionMutex);
    releaseTables();
    // Comes after releaseTables, so that the key storage has let go of the image before its
    // content is exchanged.
    if (given) std::swap(*image, *given);
  });
  try {
    if (create) FileDBKeyStorage::newFile(*connectInfo, name);
    keyStorage = FileDBKeyStorage::connectFile(*connectInfo, name);

    // Kept in a member, as is the image, so that both outlive the storage connected through them.
    keyPairConnectInfo = makeImageConnectInfo(keyPairImage);
    FileDBKeyPairStorage::newFile(*keyPairConnectInfo, name);
    keyPairStorage = FileDBKeyPairStorage::connectFile(*keyPairConnectInfo, ZEFString());

    crlConnectInfo = makeImageConnectInfo(crlImage);
    FileDBCRLStorage::newFile(*crlConnectInfo, name);
    crlStorage = FileDBCRLStorage::connectFile(*crlConnectInfo, ZEFString());
  } catch (const ZEFException& e) {
    e.trace();
    throw;
  }
  release.dismiss();
}

// Connects again to the tables the other manager has open, under the names their storages report,
// instead of copying the storage pointers; the key storage over a caller's image is the exception.
// A table the other lacks stays absent here too.
FileDBManager::FileDBManager(const FileDBManager& other) : ZEFDBManager(other) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBManager::ctor");
  connectInfo.reset(other.connectInfo->copy());
  if (other.isFileConnection() && other.keyStorage != nullptr) {
    ZEFMutexLock lock(other.keyStorage->getMutex());
    // Taken from the storage under its lock, since the password in the other's description can be
    // older than the one the table has now.
    connectInfo->setLogicalDBPassword(other.keyStorage->getPassword());
  }
  // The other's images change only under their storages' locks; each is
  // taken alone, before connectionMutex.
  if (other.keyPairStorage != nullptr && other.keyPairConnectInfo != nullptr) {
    ZEFMutexLock lock(other.keyPairStorage->getMutex());
    keyPairImage = other.keyPairImage;
  } else {
    keyPairImage = other.keyPairImage;
  }
  if (other.crlStorage != nullptr && other.crlConnectInfo != nullptr) {
    ZEFMutexLock lock(other.crlStorage->getMutex());
    crlImage = other.crlImage;
  } else {
    crlImage = other.crlImage;
  }

  // Held to the end of the constructor: it covers the connects, the clean-up on failure and the
  // map of shared key storages.
  ZEFMutexLock lock(connectionMutex);
  deleteOnDisconnect = other.deleteOnDisconnect;
  OnFailure release([this] { releaseTables(); });
  if (other.keyStorage != nullptr && isStringConnection()) {
    // A duplicate over the same caller's image shares the other's key
    // storage: two storages over one image would each keep their own header
    // and indexes, and writing through both would corrupt the image.
    keyStorage = other.keyStorage;
    // The map counts the managers beyond the first. A first duplicate creates the entry at 0 and
    // raises it to 1; a second one makes it 2.
    ++sharedImageKeyStorages()[keyStorage];
  } else if (other.keyStorage != nullptr) {
    keyStorage = FileDBKeyStorage::connectFile(*connectInfo, other.keyStorage->getFile()->getFileName());
  }
  if (!isStringConnection()) {
    if (other.keyPairStorage != nullptr) {
      keyPairStorage = FileDBKeyPairStorage::connectFile(*connectInfo, other.keyPairStorage->getFile()->getFileName());
    }
    if (other.crlStorage != nullptr) {
      crlStorage = FileDBCRLStorage::connectFile(*connectInfo, other.crlStorage->getFile()->getFileName());
    }
  } else {
    if (other.keyPairStorage != nullptr) {
      // The copied image already holds a table, so it is connected without the newFile that
      // connectStringDatabase needs.
      keyPairConnectInfo = makeImageConnectInfo(keyPairImage);
      keyPairStorage =
          FileDBKeyPairStorage::connectFile(*keyPairConnectInfo, other.keyPairStorage->getFile()->getFileName());
    }
    if (other.crlStorage != nullptr) {
      crlConnectInfo = makeImageConnectInfo(crlImage);
      crlStorage = FileDBCRLStorage::connectFile(*crlConnectInfo, other.crlStorage->getFile()->getFileName());
    }
  }
  release.dismiss();
}

ZEFDBManager* FileDBManager::duplicate() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "duplicate");
  // The caller owns the new manager.
  return new FileDBManager(*this);
}

FileDBManager::~FileDBManager() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "FileDBManager::dtor");
  // A batch left open is undone, not committed. This has to come before the disconnects, because
  // the roll-back works on the connected storages, and before connectionMutex is taken, because it
  // locks each storage. Errors are swallowed, as a destructor must not throw.
  if (batchOpen) {
    try {
      endBatch(false);
    } catch (const ZEFException& e) {
      e.trace();
    } catch (...) {
    }
  }
  try {
    ZEFMutexLock lock(connectionMutex);
    FileDBCRLStorage::disconnect(crlStorage, deleteOnDisconnect);
    FileDBKeyPairStorage::disconnect(keyPairStorage, deleteOnDisconnect);
    disconnectKeyStorage(deleteOnDisconnect);
  } catch (const ZEFException& e) {
    e.trace();
  } catch (...) {
  }
  // The descriptions and images go with the members, after the storages.
}

// Disconnects without deleting files, whatever deleteOnDisconnect says. The caller holds
// connectionMutex. After a connect that failed early some of the pointers are still null.
void FileDBManager::releaseTables() {
  FileDBCRLStorage::disconnect(crlStorage, false);
  FileDBKeyPairStorage::disconnect(keyPairStorage, false);
  disconnectKeyStorage(false);
}

// One map for the whole process, made at the first call. It is read and changed with
// connectionMutex held.
std::map<FileDBKeyStorage*, uint64_t>& FileDBManager::sharedImageKeyStorages() {
  static std::map<FileDBKeyStorage*, uint64_t> shared;
  return shared;
}

void FileDBManager::disconnectKeyStorage(bool deleteFile) {
  // A key storage over an image that duplicates share is given back by its
  // last manager only; the map counts the other managers using it.
  std::map<FileDBKeyStorage*, uint64_t>& shared = sharedImageKeyStorages();
  auto it = keyStorage != nullptr ? shared.find(keyStorage) : shared.end();
  if (it != shared.end()) {
    // With three managers on one image the count is 2. The first two to leave lower it to 1 and to
    // 0, where the entry is erased; the third finds no entry and really disconnects. deleteFile
    // therefore matters only for that last one.
    if (--it->second == 0) shared.erase(it);
    keyStorage = nullptr;
    return;
  }
  FileDBKeyStorage::disconnect(keyStorage, deleteFile);
}

bool FileDBManager::isFileConnection() const { return connectInfo->isKindOf(ZEFDBConnectInfo::FILE::getClassName()); }

bool FileDBManager::isStringConnection() const {
  return connectInfo->isKindOf(ZEFDBConnectInfo::STRING::getClassName());
}

std::unique_ptr<ZEFDBConnectInfo> FileDBManager::makeImageConnectInfo(ZEFString& image) const {
  // Read-write whatever mode the caller connected with: requireWriteAccess asks connectInfo, not
  // this description. The password is the current one, and setDBPassword and rollBackBatch have to
  // carry later changes over to it.
  return std::make_unique<ZEFDBConnectInfo::STRING>(ZEFConstString(), image, connectInfo->getPassword(),
                                                    ZEFDBConnectInfo::OpenV3, ZEFDBConnectInfo::ReadWrite, nullptr);
}

// --- Enabling tables ---

template <class Storage>
void FileDBManager::enableTable(Storage*& storage, const ZEFConstString& suffix) {
  const ZEFString name = FileDBBinaryFile::fullPathName(connectInfo->getName() + suffix);
  // Null comes back only for a file that cannot be opened, and only then is one created. A wrong
  // password or damaged content is thrown on, so such a file is not replaced by a new one.
  storage = connectUnlessMissing<Storage>(*connectInfo, name);
  if (storage == nullptr) {
    Storage::newFile(*connectInfo, name);
    storage = Storage::connectFile(*connectInfo, name);
  }
}

// Does nothing on a string connection or when the table is already enabled, so it can be called
// again.
void FileDBManager::enableKey() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "enableKey");
  if (!isFileConnection() || keyStorage != nullptr) return;
  takeTablesPassword();
  {
    ZEFMutexLock lock(connectionMutex);
    enableTable(keyStorage, connectInfo->getKeySuffix());
  }
  if (batchOpen) joinBatch(keyStorage);
}

void FileDBManager::enableKeyPair() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "enableKeyPair");
  if (!isFileConnection() || keyPairStorage != nullptr) return;
  // Done before connectionMutex is taken, so the key storage's lock is not nested with it. The
  // file opened or created next is then given the password the key table has now.
  takeTablesPassword();
  {
    ZEFMutexLock lock(connectionMutex);
    enableTable(keyPairStorage, connectInfo->getKeyPairSuffix());
  }
  // A table enabled in the middle of a batch joins it, so that its changes are committed or undone
  // with the others. joinBatch takes the storage's lock, which is why the block holding
  // connectionMutex has ended.
  if (batchOpen) joinBatch(keyPairStorage);
}

void FileDBManager::enableCRL() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "enableCRL");
  if (!isFileConnection() || crlStorage != nullptr) return;
  takeTablesPassword();
  {
    ZEFMutexLock lock(connectionMutex);
    enableTable(crlStorage, connectInfo->getCRLSuffix());
  }
  if (batchOpen) joinBatch(crlStorage);
}

// --- Checks ---

void FileDBManager::requireWriteAccess(int line) const {
  // line is the caller's line, so the error names the operation that was refused and not this
  // helper.
  if (connectInfo->getAccessMode() != ZEFDBConnectInfo::ReadWrite) {
    throw ZEFDBException(kSourcePath, line, zef_err::kNoWriteAccess);
  }
}

// Picks the member by storage type at compile time; a fourth type stops at the static_assert. Each
// table has its own error code for not being enabled, and the reference returned is not yet
// locked.
template <class Storage>
Storage& FileDBManager::require(int line) const {
  if constexpr (std::is_same_v<Storage, FileDBKeyStorage>) {
    if (keyStorage == nullptr) throw ZEFDBException(kSourcePath, line, zef_err::kKeyTableDisabled);
    return *keyStorage;
  } else if constexpr (std::is_same_v<Storage, FileDBKeyPairStorage>) {
    if (keyPairStorage == nullptr) throw ZEFDBException(kSourcePath, line, zef_err::kKeyPairTableDisabled);
    return *keyPairStorage;
  } else {
    static_assert(std::is_same_v<Storage, FileDBCRLStorage>, "a table storage");
    if (crlStorage == nullptr) throw ZEFDBException(kSourcePath, line, zef_err::kCRLTableDisabled);
    return *crlStorage;
  }
}

// Runs op with the table's mutex held until its result has been made. The auto return type drops
// references, so a reference into the storage cannot get out this way, though a pointer could.
template <class Storage, class Op>
auto FileDBManager::onTable(int line, Op op) {
  Storage& s = require<Storage>(line);
  ZEFMutexLock lock(s.getMutex());
  return op(s);
}

// Tests write access before the table, so a read-only connection gets kNoWriteAccess even when the
// table is absent. checkChangeBy runs under the same lock as op, so no other manager can join the
// table to a batch between the check and the change.
template <class Storage, class Op>
auto FileDBManager::changeTable(int line, Op op) {
  requireWriteAccess(line);
  Storage& s = require<Storage>(line);
  ZEFMutexLock lock(s.getMutex());
  s.checkChangeBy(this);
  return op(s);
}

template <class Storage>
typename Storage::Record* FileDBManager::nextRecord(Storage& s, ZEFDBIterator& iter) {
  FileDBIterator& it = downcastIterator(iter, s.getTypeName());
  typename Storage::Record* record = s.getRecordAt(it);
  // Moves on only after a record was returned. At the end the iterator keeps its place, so another
  // call asks again from the same slot instead of running past it.
  if (record != nullptr) ++it.slotNumber;
  return record;
}

FileDBIterator& FileDBManager::downcastIterator(ZEFDBIterator& iter, const ZEFString& tableName) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "downcastIterator");
  // The name test is the iterator's own answer; the cast makes sure that an
  // object of another class claiming the name is refused all the same.
  FileDBIterator* it = iter.isKindOf(FileDBIterator::getClassName()) ? dynamic_cast<FileDBIterator*>(&iter) : nullptr;
  if (it == nullptr) {
    throw ZEFDBException(kSourcePath, __LINE__, zef_err::kInvalidArgument, "iter is invalid - wrong type");
  }
  // A slot number means something only in the table it was counted in, so a key iterator is
  // refused for the CRL table.
  if (it->tableName != tableName) {
    throw ZEFDBException(kSourcePath, __LINE__, zef_err::kInvalidArgument, "iter is invalid - wrong table");
  }
  return *it;
}

// --- Iteration ---

ZEFDBIterator* FileDBManager::getKeyIterator() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "getKeyIterator");
  // The iterator starts at slot 0 and carries the storage's type name, which downcastIterator
  // compares at each step. No slot is read yet, so no lock is taken.
  return new FileDBIterator(require<FileDBKeyStorage>(__LINE__).getTypeName());
}

ZEFDBIterator* FileDBManager::getKeyPairIterator() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "getKeyPairIterator");
  return new FileDBIterator(require<FileDBKeyPairStorage>(__LINE__).getTypeName());
}

ZEFDBIterator* FileDBManager::getCRLIterator() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "getCRLIterator");
  return new FileDBIterator(require<FileDBCRLStorage>(__LINE__).getTypeName());
}

ZEFASNKeyRecord* FileDBManager::getKeyNextRecord(ZEFDBIterator& iter) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "getKeyNextRecord");
  // The lock covers one step only: between two calls other threads may insert or delete records,
  // and the iteration goes on from its slot number over the table as it is then.
  return onTable<FileDBKeyStorage>(__LINE__, [&](auto& s) { return nextRecord(s, iter); });
}

ZEFASNKeyPairRecord* FileDBManager::getKeyPairNextRecord(ZEFDBIterator& iter) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "getKeyPairNextRecord");
  return onTable<FileDBKeyPairStorage>(__LINE__, [&](auto& s) { return nextRecord(s, iter); });
}

ZEFASNCRLRecord* FileDBManager::getCRLNextRecord(ZEFDBIterator& iter) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "getCRLNextRecord");
  return onTable<FileDBCRLStorage>(__LINE__, [&](auto& s) { return nextRecord(s, iter); });
}

// --- Lookups ---

ZEFASNKeyRecord* FileDBManager::getKeyByIndex(UniqueIndexKind kind, const ZEFASNObject& key) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "getKeyByIndex");
  return onTable<FileDBKeyStorage>(__LINE__, [&](auto& s) { return s.getRecordByIndex(kind, key); });
}

ZEFASNKeyPairRecord* FileDBManager::getKeyPairByIndex(UniqueIndexKind kind, const ZEFASNObject& key) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "getKeyPairByIndex");
  return onTable<FileDBKeyPairStorage>(__LINE__, [&](auto& s) { return s.getRecordByIndex(kind, key); });
}

ZEFASNCRLRecord* FileDBManager::getCRLByIndex(UniqueIndexKind kind, const ZEFASNObject& key) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "getCRLByIndex");
  return onTable<FileDBCRLStorage>(__LINE__, [&](auto& s) { return s.getRecordByIndex(kind, key); });
}

// The type of kind selects the storage's overload: a UniqueIndexKind gives a single record, a
// MultiIndexKind as here a container, although the lambda reads the same.
ZEFASNKeyRecordContainer* FileDBManager::getKeyByIndex(MultiIndexKind kind, const ZEFASNObject& key) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "getKeyByIndex");
  return onTable<FileDBKeyStorage>(__LINE__, [&](auto& s) { return s.getRecordByIndex(kind, key); });
}

ZEFASNKeyPairRecordContainer* FileDBManager::getKeyPairByIndex(MultiIndexKind kind, const ZEFASNObject& key) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "getKeyPairByIndex");
  return onTable<FileDBKeyPairStorage>(__LINE__, [&](auto& s) { return s.getRecordByIndex(kind, key); });
}

ZEFASNCRLRecordContainer* FileDBManager::getCRLByIndex(MultiIndexKind kind, const ZEFASNObject& key) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "getCRLByIndex");
  return onTable<FileDBCRLStorage>(__LINE__, [&](auto& s) { return s.getRecordByIndex(kind, key); });
}

// --- Counts ---

uint32_t FileDBManager::getKeyCountByIndex(UniqueIndexKind kind, const ZEFASNObject& key) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "getKeyCountByIndex");
  return onTable<FileDBKeyStorage>(__LINE__, [&](auto& s) { return s.getRecordCountByIndex(kind, key); });
}

uint32_t FileDBManager::getKeyPairCountByIndex(UniqueIndexKind kind, const ZEFASNObject& key) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "getKeyPairCountByIndex");
  return onTable<FileDBKeyPairStorage>(__LINE__, [&](auto& s) { return s.getRecordCountByIndex(kind, key); });
}

uint32_t FileDBManager::getCRLCountByIndex(UniqueIndexKind kind, const ZEFASNObject& key) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "getCRLCountByIndex");
  return onTable<FileDBCRLStorage>(__LINE__, [&](auto& s) { return s.getRecordCountByIndex(kind, key); });
}

uint32_t FileDBManager::getKeyCountByIndex(MultiIndexKind kind, const ZEFASNObject& key) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "getKeyCountByIndex");
  return onTable<FileDBKeyStorage>(__LINE__, [&](auto& s) { return s.getRecordCountByIndex(kind, key); });
}

// The numbers are 0 for keys, 1 for key pairs and 2 for CRLs; another number gives
// kInvalidArgument. zefdbfl_recordsInUse passes its table argument straight through, so hosts
// depend on this numbering.
uint32_t FileDBManager::getRecordsInUse(int table) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "getRecordsInUse");
  // Generic, so that one lambda serves the three storage types.
  auto count = [](auto& s) { return s.getRecordsInUse(); };
  switch (table) {
    case 0:
      return onTable<FileDBKeyStorage>(__LINE__, count);
    case 1:
      return onTable<FileDBKeyPairStorage>(__LINE__, count);
    case 2:
      return onTable<FileDBCRLStorage>(__LINE__, count);
    default:
      throw ZEFDBException(kSourcePath, __LINE__, zef_err::kInvalidArgument);
  }
}

uint32_t FileDBManager::getKeyPairCountByIndex(MultiIndexKind kind, const ZEFASNObject& key) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "getKeyPairCountByIndex");
  return onTable<FileDBKeyPairStorage>(__LINE__, [&](auto& s) { return s.getRecordCountByIndex(kind, key); });
}

uint32_t FileDBManager::getCRLCountByIndex(MultiIndexKind kind, const ZEFASNObject& key) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "getCRLCountByIndex");
  return onTable<FileDBCRLStorage>(__LINE__, [&](auto& s) { return s.getRecordCountByIndex(kind, key); });
}

// --- Changes ---

void FileDBManager::insertKey(ZEFASNKeyRecord& record) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "insertKey");
  changeTable<FileDBKeyStorage>(__LINE__, [&](auto& s) { return s.insertRecord(record); });
}

void FileDBManager::insertKeyPair(ZEFASNKeyPairRecord& record) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "insertKeyPair");
  // Needed although changeTable tests it again: enableKeyPair may create a file, which must not
  // happen on a read-only connection.
  requireWriteAccess(__LINE__);
  // Takes connectionMutex when it has to enable; no storage lock is held yet.
  if (keyPairStorage == nullptr) enableKeyPair();
  // On a string connection enableKeyPair does nothing, so a table still missing ends here in
  // kKeyPairTableDisabled.
  changeTable<FileDBKeyPairStorage>(__LINE__, [&](auto& s) { return s.insertRecord(record); });
}

void FileDBManager::insertCRL(ZEFASNCRLRecord& record) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "insertCRL");
  // Unlike insertKeyPair this does not enable the table; a database connected without its CRL
  // table answers kCRLTableDisabled until enableCRL is called.
  changeTable<FileDBCRLStorage>(__LINE__, [&](auto& s) { return s.insertRecord(record); });
}

void FileDBManager::updateKeyByIndex(UniqueIndexKind kind, ZEFASNKeyRecord& record) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "updateKeyByIndex");
  // No separate key is passed: kind names the index, and the record itself has to supply the value
  // to look up.
  changeTable<FileDBKeyStorage>(__LINE__, [&](auto& s) { return s.updateRecordByIndex(kind, record); });
}

void FileDBManager::updateKeyPairByIndex(UniqueIndexKind kind, ZEFASNKeyPairRecord& record) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "updateKeyPairByIndex");
  changeTable<FileDBKeyPairStorage>(__LINE__, [&](auto& s) { return s.updateRecordByIndex(kind, record); });
}

void FileDBManager::updateCRLByIndex(UniqueIndexKind kind, ZEFASNCRLRecord& record) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "updateCRLByIndex");
  changeTable<FileDBCRLStorage>(__LINE__, [&](auto& s) { return s.updateRecordByIndex(kind, record); });
}

bool FileDBManager::deleteKeyByIndex(UniqueIndexKind kind, const ZEFASNObject& key) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "deleteKeyByIndex");
  return changeTable<FileDBKeyStorage>(__LINE__, [&](auto& s) { return s.deleteRecordByIndex(kind, key); });
}

bool FileDBManager::deleteKeyPairByIndex(UniqueIndexKind kind, const ZEFASNObject& key) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "deleteKeyPairByIndex");
  return changeTable<FileDBKeyPairStorage>(__LINE__, [&](auto& s) { return s.deleteRecordByIndex(kind, key); });
}

bool FileDBManager::deleteCRLByIndex(UniqueIndexKind kind, const ZEFASNObject& key) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "deleteCRLByIndex");
  return changeTable<FileDBCRLStorage>(__LINE__, [&](auto& s) { return s.deleteRecordByIndex(kind, key); });
}

uint32_t FileDBManager::deleteKeyByIndex(MultiIndexKind kind, const ZEFASNObject& key) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "deleteKeyByIndex");
  return changeTable<FileDBKeyStorage>(__LINE__, [&](auto& s) { return s.deleteRecordByIndex(kind, key); });
}

uint32_t FileDBManager::deleteKeyPairByIndex(MultiIndexKind kind, const ZEFASNObject& key) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "deleteKeyPairByIndex");
  return changeTable<FileDBKeyPairStorage>(__LINE__, [&](auto& s) { return s.deleteRecordByIndex(kind, key); });
}

uint32_t FileDBManager::deleteCRLByIndex(MultiIndexKind kind, const ZEFASNObject& key) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "deleteCRLByIndex");
  return changeTable<FileDBCRLStorage>(__LINE__, [&](auto& s) { return s.deleteRecordByIndex(kind, key); });
}

// --- Database properties ---

std::array<FileDBStorage*, 3> FileDBManager::tablesInOrder() const { return {keyStorage, keyPairStorage, crlStorage}; }

// Gives the first table present in the order key, key pair, CRL, or null when there is none, which
// callers must test. One table can answer for the database because the setters below write to each
// open table.
FileDBStorage* FileDBManager::answeringTable() const {
  if (keyStorage != nullptr) return keyStorage;
  if (keyPairStorage != nullptr) return keyPairStorage;
  return crlStorage;
}

int FileDBManager::getDBVersion() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "getDBVersion");
  FileDBStorage* s = answeringTable();
  // With no table open the version is 0; the two password queries below answer false and 0 in that
  // case.
  if (s == nullptr) return 0;
  ZEFMutexLock lock(s->getMutex());
  return s->getMajorVersion();
}

bool FileDBManager::hasDBPasswordExpired() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "hasDBPasswordExpired");
  FileDBStorage* s = answeringTable();
  if (s == nullptr) return false;
  ZEFMutexLock lock(s->getMutex());
  return s->hasPasswordExpired();
}

uint32_t FileDBManager::getDBPasswordExpirationTime() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "getDBPasswordExpirationTime");
  FileDBStorage* s = answeringTable();
  if (s == nullptr) return 0;
  ZEFMutexLock lock(s->getMutex());
  return s->getPasswordExpirationTime();
}

void FileDBManager::setDBPasswordExpirationTime(uint32_t time) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "setDBPasswordExpirationTime");
  requireWriteAccess(__LINE__);
  // In a batch, so that a failure on the second or third table also takes back the time already
  // set on the first.
  inOwnBatch([&] {
    for (FileDBStorage* s : tablesInOrder()) {
      if (s == nullptr) continue;
      // Released at the end of each round, so only one table's lock is held at a time and the
      // order of the tables cannot cause a deadlock.
      ZEFMutexLock lock(s->getMutex());
      s->checkChangeBy(this);
      s->setPasswordExpirationTime(time);
    }
  });
}

void FileDBManager::setDBPassword(const ZEFPasswordEncryptor& oldPassword, const ZEFPasswordEncryptor& newPassword,
                                  uint32_t expirationTime) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "setDBPassword");
  requireWriteAccess(__LINE__);
  // An absent or empty old password stands for the default one, matching what connectFileDatabase
  // puts in when it is given none.
  const ZEFPasswordEncryptor& current =
      oldPassword.hasPassword() && oldPassword.isNotEmpty() ? oldPassword : ZEFDBDefaults::defaultDBPassword();
  // A failure on a later table, a crash or a power cut leaves every table
  // with the old password, and the commit gives all of them the new one at
  // once.
  inOwnBatch([&] {
    for (FileDBStorage* s : tablesInOrder()) {
      if (s == nullptr) continue;
      ZEFMutexLock lock(s->getMutex());
      s->checkChangeBy(this);
      s->setPassword(current, newPassword, expirationTime);
    }
  });
  // The manager's own descriptions take the new password too: a table
  // enabled or a manager duplicated afterwards must present the password the
  // files now have, or it would be refused as a wrong password.
  connectInfo->setLogicalDBPassword(newPassword);
  // Inside a batch opened by the caller this happens before the commit; should that batch be
  // undone, rollBackBatch puts the descriptions back from batchPassword.
  if (keyPairConnectInfo) keyPairConnectInfo->setLogicalDBPassword(newPassword);
  if (crlConnectInfo) crlConnectInfo->setLogicalDBPassword(newPassword);
}

ZEFString FileDBManager::getDBLabel() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "getDBLabel");
  if (keyStorage != nullptr) {
    ZEFMutexLock lock(keyStorage->getMutex());
    ZEFString label = keyStorage->getLabel();
    // A label never set reads as the key file's full path (empty for an image).
    if (label.empty()) label = keyStorage->getFile()->getFileName();
    return label;
  }
  // Without a key table the label of the next table is given as it is, with no file path in place
  // of an empty one.
  FileDBStorage* s = answeringTable();
  if (s == nullptr) return ZEFString();
  ZEFMutexLock lock(s->getMutex());
  return s->getLabel();
}

void FileDBManager::setDBLabel(const ZEFString& label) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "setDBLabel");
  requireWriteAccess(__LINE__);
  for (FileDBStorage* s : tablesInOrder()) {
    if (s == nullptr) continue;
    ZEFMutexLock lock(s->getMutex());
    s->setLabel(label);
  }
}

void FileDBManager::deleteDBOnDisconnect() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "deleteDBOnDisconnect");
  requireWriteAccess(__LINE__);
  // Only a flag: the destructor passes it to the disconnects, and a duplicate made afterwards
  // inherits it.
  deleteOnDisconnect = true;
}

// --- Batches ---

void FileDBManager::takeTablesPassword() {
  // The key table's password stands for the whole database. Without that table the description
  // keeps the password it has.
  if (!isFileConnection() || keyStorage == nullptr) return;
  ZEFMutexLock lock(keyStorage->getMutex());
  connectInfo->setLogicalDBPassword(keyStorage->getPassword());
}

void FileDBManager::joinBatch(FileDBStorage* s) {
  ZEFMutexLock lock(s->getMutex());
  // Listed before the table joins, so that once the table can hold changes of this batch the
  // marker already names the image that undoes them. An empty batchMarker means a string
  // connection, which has no marker file.
  if (!batchMarker.empty()) filedb_batch::addToMarker(batchMarker, s->beforeImageName());
  s->joinBatch(this, batchMarker);
}

// Lets a method change several tables as one step. Inside an open batch it only runs the changes
// and leaves commit or undo to whoever opened it; otherwise it opens a batch, commits it, and
// undoes it when the changes throw.
void FileDBManager::inOwnBatch(const std::function<void()>& changes) {
  if (batchOpen) {
    changes();
    return;
  }
  beginBatch();
  try {
    changes();
    endBatch(true);
  } catch (...) {
    // A failed endBatch(true) has as a rule closed the batch already, by rolling back or by
    // reporting a failed flush after the commit. What is left to undo here is a failure in
    // changes() itself.
    if (batchOpen) {
      try {
        endBatch(false);
      } catch (const ZEFException& e) {
        // Traced only, so that the rethrow below reports the error that caused the undo.
        e.trace();
      }
    }
    throw;
  }
}

void FileDBManager::beginBatch() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "beginBatch");
  requireWriteAccess(__LINE__);
  // Batches do not nest. A method that may run inside one goes through inOwnBatch instead.
  if (batchOpen) throw ZEFDBException(kSourcePath, __LINE__, zef_err::kFileLocked, "a batch is already open");
  std::vector<FileDBStorage*> joined;
  // Until it is dismissed, a failure makes the tables that have already joined leave again, so
  // they are not kept by a batch that never opened.
  OnFailure leave([&] {
    for (FileDBStorage* s : joined) {
      ZEFMutexLock lock(s->getMutex());
      s->leaveBatch(false);
    }
  });
  std::vector<ZEFString> images;
  ZEFString marker;
  // A file connection fails without its key table, so the marker can be named after the key file.
  // For images the marker stays empty and the marker steps below are skipped.
  if (isFileConnection()) marker = keyStorage->getFile()->getFileName() + filedb_batch::kMarkerSuffix;
  for (FileDBStorage* s : tablesInOrder()) {
    if (s == nullptr) continue;
    ZEFMutexLock lock(s->getMutex());
    s->joinBatch(this, marker);
    // Recorded straight after joining, so that leave knows which tables to give back; a table
    // whose joinBatch threw is not among them.
    joined.push_back(s);
    images.push_back(s->beforeImageName());
  }
  if (!marker.empty()) {
    // The tables are held: a marker left beside them belongs to a batch that
    // committed or was put back, unless a before-image it lists is still
    // there (a table this manager did not open): that one must be put back
    // first, or its image would pass for a committed batch's.
    if (FileDBBinaryFile::exists(marker)) {
      if (filedb_batch::markerHasImages(marker)) {
        throw ZEFDBException(kSourcePath, __LINE__, zef_err::kBadContent,
                             "a batch that did not commit left a table to put back: run repair");
      }
      FileDBBinaryFile::remove(marker);
    }
    // Written before beginBatch returns, so the marker is in place before the caller makes a first
    // change.
    filedb_batch::createMarker(marker, images);
  }
  leave.dismiss();
  batchMarker = marker;
  // The password as it was when the batch began. setDBPassword changes the descriptions at once,
  // before the commit, so an undo needs this copy.
  batchPassword.reset(new ZEFPasswordEncryptor(connectInfo->getPassword()));
  batchOpen = true;
}

// Puts the tables back, removes the marker, lets the tables leave and closes the batch. An error
// does not stop it: the first one is kept and rethrown at the end, so a key table that fails does
// not keep the CRL table from being put back.
void FileDBManager::rollBackBatch() {
  std::exception_ptr first;
  bool undone = true;
  for (FileDBStorage* s : tablesInOrder()) {
    if (s == nullptr) continue;
    ZEFMutexLock lock(s->getMutex());
    try {
      s->rollBackBatch();
    } catch (...) {
      undone = false;
      if (!first) first = std::current_exception();
    }
  }
  // Until every table is back, the marker and the before-images stay for
  // the repair (or the next read-write open) to finish the undo.
  if (undone && !batchMarker.empty()) {
    try {
      filedb_batch::removeMarker(batchMarker);
    } catch (...) {
      undone = false;
      if (!first) first = std::current_exception();
    }
  }
  for (FileDBStorage* s : tablesInOrder()) {
    if (s == nullptr) continue;
    ZEFMutexLock lock(s->getMutex());
    // Each table leaves, also after a failure, so none stays tied to a closed batch. They get the
    // common result: if only the CRL table could not be put back, the key table too is told false,
    // because the marker still stands for the batch as a whole.
    s->leaveBatch(undone);
  }
  if (batchPassword) {
    connectInfo->setLogicalDBPassword(*batchPassword);
    if (keyPairConnectInfo) keyPairConnectInfo->setLogicalDBPassword(*batchPassword);
    if (crlConnectInfo) crlConnectInfo->setLogicalDBPassword(*batchPassword);
  }
  // Cleared before the rethrow, so the batch is closed even when the undo failed. A later
  // beginBatch finds the marker that was left and refuses while images it lists remain.
  batchOpen = false;
  batchMarker = ZEFString();
  batchPassword.reset();
  if (first) std::rethrow_exception(first);
}

// A commit runs in four steps: each table commits its part, the marker is removed, the directory
// is flushed, and the tables leave. A failure up to the removal rolls everything back and throws
// the original error. After the removal the batch stands, and only a failed flush is reported. On
// a string connection the marker steps fall away.
void FileDBManager::endBatch(bool commit) {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "endBatch");
  if (!batchOpen) throw ZEFDBException(kSourcePath, __LINE__, zef_err::kFileLocked, "no batch is open");
  if (!commit) {
    rollBackBatch();
    return;
  }
  try {
    // The tables finish before the marker goes: after a crash between the second and the third
    // table the marker is still there, and the batch counts as not committed.
    for (FileDBStorage* s : tablesInOrder()) {
      if (s == nullptr) continue;
      ZEFMutexLock lock(s->getMutex());
      s->commitBatch();
    }
    // The commit point: the marker's removal.
    if (!batchMarker.empty()) FileDBBinaryFile::remove(batchMarker);
  } catch (...) {
    try {
      rollBackBatch();
    } catch (const ZEFException& e) {
      // The roll-back's own error is only traced; the throw below passes on the one that stopped
      // the commit.
      e.trace();
    }
    throw;
  }
  // Committed in the cache; the directory is flushed before the
  // before-images go. A failure to flush it is reported (a cut before the
  // flush leaves the tables as they were).
  std::exception_ptr unflushed;
  try {
    if (!batchMarker.empty()) FileDBBinaryFile::syncDirectory(batchMarker);
  } catch (...) {
    // Kept rather than thrown at once, because the tables still have to leave and the batch state
    // has to be cleared. Rolling back is no longer an option, since the marker is gone.
    unflushed = std::current_exception();
  }
  for (FileDBStorage* s : tablesInOrder()) {
    if (s == nullptr) continue;
    ZEFMutexLock lock(s->getMutex());
    s->leaveBatch(true);
  }
  batchOpen = false;
  batchMarker = ZEFString();
  batchPassword.reset();
  if (unflushed) std::rethrow_exception(unflushed);
}

// Accepts its own class name as well as those its base class answers to; ourManager relies on the
// first.
bool FileDBManager::isKindOf(const ZEFString& className) const {
  return className == getClassName() || ZEFDBManager::isKindOf(className);
}

// --- The batch entries of the plug-in ---

namespace {

// The manager behind a host's pointer, or null when it is not one of ours.
FileDBManager* ourManager(ZEFDBManager* manager) {
  // The name is only what the object claims, so the cast still has to confirm it; an object of
  // another class ends up as null.
  if (manager == nullptr || !manager->isKindOf(FileDBManager::getClassName())) return nullptr;
  return dynamic_cast<FileDBManager*>(manager);
}

// Gives 0 on success, the exception's own code for a ZEFException and kFileWrite for anything
// else. It is noexcept because its callers are C functions, whose host cannot be expected to
// handle a C++ exception.
template <class F>
long codeOfCall(F&& f) noexcept {
  try {
    f();
    return 0;
  } catch (const ZEFException& e) {
    e.trace();
    return e.getError();
  } catch (const std::bad_alloc&) {
    return zef_err::kFileWrite;
  } catch (...) {
    return zef_err::kFileWrite;
  }
}

}  // namespace

// C linkage keeps the name unmangled and default visibility exports it, so a host can look it up
// in the loaded plug-in. A null or foreign manager gives kInvalidArgument.
extern "C" __attribute__((visibility("default"))) long zefdbfl_beginBatch(ZEFDBManager* manager) {
  FileDBManager* m = ourManager(manager);
  if (m == nullptr) return zef_err::kInvalidArgument;
  return codeOfCall([m] { m->beginBatch(); });
}

// Any commit value other than 0 commits. An error code does not prove that the changes were
// undone: a failed directory flush is reported after the marker has gone.
extern "C" __attribute__((visibility("default"))) long zefdbfl_endBatch(ZEFDBManager* manager, int commit) {
  FileDBManager* m = ourManager(manager);
  if (m == nullptr) return zef_err::kInvalidArgument;
  return codeOfCall([m, commit] { m->endBatch(commit != 0); });
}

// The record-count entry (zef/zefdbcount.h).
extern "C" __attribute__((visibility("default"))) long zefdbfl_recordsInUse(ZEFDBManager* manager, int table,
                                                                            uint32_t* count) {
  FileDBManager* m = ourManager(manager);
  if (m == nullptr || count == nullptr) return zef_err::kInvalidArgument;
  // getRecordsInUse throws before the assignment, so *count is left unchanged when an error code
  // is returned.
  return codeOfCall([m, table, count] { *count = m->getRecordsInUse(table); });
}
