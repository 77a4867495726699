// FileDBManager: one connection to a key database of three tables (keys, key
// pairs, CRLs), each kept by a table storage.
//
// A database is FILE (three companion files: the description's base name
// followed by one suffix per table) or STRING (the key table is an image in
// the caller's string; the key-pair and CRL tables are images in strings of
// this manager, empty at every connect). Storages of FILE databases are
// shared by every manager of the process that opens the same files; each
// manager holds one use of each table it has enabled. A table is enabled
// exactly when its storage pointer is not null; the key table is always
// enabled after a successful connect.
//
// Ownership: the manager owns its copy of the connection description and the
// STRING tables' descriptions and images; a storage is given back only
// through its class's static disconnect. Records and containers returned are
// new and the caller's; so is an iterator from get...Iterator.
//
// Threads: connectionMutex (dbfileglobal.h) is held around every connect,
// copy, enable and destruction, which are what reach the storages' shared
// file map. Every other operation takes exactly one lock, the mutex of the
// storage it calls, for the duration of that call; no storage mutex is ever
// held while connectionMutex is taken. The manager object itself is not
// locked: it must not be destroyed, nor a table of it enabled, while another
// thread uses it.
//
// Every failure is a ZEFDBException; the manager's own carry the source path
// "./dbfile/src/filedbmanager". Whatever a storage throws passes on
// unchanged, after the storage's mutex has been released.
#ifndef DBFILE_FILEDBMANAGER_H
#define DBFILE_FILEDBMANAGER_H

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "zef/zefconnectinfo.h"
#include "zef/zefdbmanager.h"
#include "zef/zefpassword.h"
#include "zef/zefstring.h"

class FileDBCRLStorage;
class FileDBIterator;
class FileDBKeyPairStorage;
class FileDBKeyStorage;
class FileDBStorage;

class FileDBManager : public ZEFDBManager {
 public:
  // Connects the database the description names (a copy of it is kept).
  // FILE: connect types 0 and 2 first create the three files (574030 when
  // any of them exists, nothing created then); a missing password stands for
  // ZEFDBDefaults::defaultDBPassword(). The key-pair and CRL tables stay not
  // enabled when their files cannot be opened (574006), the CRL table also on
  // any other database error of its file; a key file that cannot be opened
  // fails with 574006. STRING: the key table over the caller's image (a new
  // header written first for connect types 0 and 2), the other two over new
  // images. Throws 571002 "connect info type unknown" for any other kind, and
  // the storages' errors (574016 wrong password, 574017-574019, 574010 ...).
  explicit FileDBManager(const ZEFDBConnectInfo& description);
  // A second connection to the other manager's database: FILE tables are
  // shared, STRING key-pair and CRL tables are copies of the other's images
  // as they stand now. The delete flag is carried over. Creates nothing.
  FileDBManager(const FileDBManager& other);
  FileDBManager& operator=(const FileDBManager&) = delete;
  // Gives back the three tables (CRL, key pair, key); the last user of a file
  // closes it and, when deleteDBOnDisconnect was called, deletes it. Never
  // throws.
  ~FileDBManager() override;

  ZEFDBManager* duplicate() override;

  // --- Records. Changes throw 571004 on a connection that is not read-write;
  // every operation throws 574027 / 574028 / 574029 when its table is not
  // enabled. Both checks come before anything is locked or changed. ---

  ZEFDBIterator* getKeyIterator() override;
  ZEFDBIterator* getKeyPairIterator() override;
  ZEFDBIterator* getCRLIterator() override;
  // The record of the first slot in use at or after the iterator's, or null
  // at the end; the iterator moves past a record returned. Throws 571002
  // "iter is invalid - wrong type" / "iter is invalid - wrong table".
  ZEFASNKeyRecord* getKeyNextRecord(ZEFDBIterator& iter) override;
  ZEFASNKeyPairRecord* getKeyPairNextRecord(ZEFDBIterator& iter) override;
  ZEFASNCRLRecord* getCRLNextRecord(ZEFDBIterator& iter) override;

  ZEFASNKeyRecord* getKeyByIndex(UniqueIndexKind kind, const ZEFASNObject& key) override;
  ZEFASNKeyPairRecord* getKeyPairByIndex(UniqueIndexKind kind, const ZEFASNObject& key) override;
  ZEFASNCRLRecord* getCRLByIndex(UniqueIndexKind kind, const ZEFASNObject& key) override;
  ZEFASNKeyRecordContainer* getKeyByIndex(MultiIndexKind kind, const ZEFASNObject& key) override;
  ZEFASNKeyPairRecordContainer* getKeyPairByIndex(MultiIndexKind kind, const ZEFASNObject& key) override;
  ZEFASNCRLRecordContainer* getCRLByIndex(MultiIndexKind kind, const ZEFASNObject& key) override;

  uint32_t getKeyCountByIndex(UniqueIndexKind kind, const ZEFASNObject& key) override;
  uint32_t getKeyPairCountByIndex(UniqueIndexKind kind, const ZEFASNObject& key) override;
  uint32_t getCRLCountByIndex(UniqueIndexKind kind, const ZEFASNObject& key) override;
  uint32_t getKeyCountByIndex(MultiIndexKind kind, const ZEFASNObject& key) override;
  uint32_t getKeyPairCountByIndex(MultiIndexKind kind, const ZEFASNObject& key) override;
  uint32_t getCRLCountByIndex(MultiIndexKind kind, const ZEFASNObject& key) override;

  void insertKey(ZEFASNKeyRecord& record) override;
  // Enables (creating if need be) a missing key-pair table first.
  void insertKeyPair(ZEFASNKeyPairRecord& record) override;
  void insertCRL(ZEFASNCRLRecord& record) override;
  void updateKeyByIndex(UniqueIndexKind kind, ZEFASNKeyRecord& record) override;
  void updateKeyPairByIndex(UniqueIndexKind kind, ZEFASNKeyPairRecord& record) override;
  void updateCRLByIndex(UniqueIndexKind kind, ZEFASNCRLRecord& record) override;
  bool deleteKeyByIndex(UniqueIndexKind kind, const ZEFASNObject& key) override;
  bool deleteKeyPairByIndex(UniqueIndexKind kind, const ZEFASNObject& key) override;
  bool deleteCRLByIndex(UniqueIndexKind kind, const ZEFASNObject& key) override;
  uint32_t deleteKeyByIndex(MultiIndexKind kind, const ZEFASNObject& key) override;
  uint32_t deleteKeyPairByIndex(MultiIndexKind kind, const ZEFASNObject& key) override;
  uint32_t deleteCRLByIndex(MultiIndexKind kind, const ZEFASNObject& key) override;

  // --- Tables ---

  bool isKeyEnabled() override { return keyStorage != nullptr; }
  bool isKeyPairEnabled() override { return keyPairStorage != nullptr; }
  bool isCRLEnabled() override { return crlStorage != nullptr; }
  // FILE only (nothing otherwise, nor when the table is enabled): connects
  // the table's file, creating it first when it cannot be opened. Checks
  // neither access mode nor connect type.
  void enableKey() override;
  void enableKeyPair() override;
  void enableCRL() override;

  // --- Database properties. Reads are answered by the first enabled table
  // (key, key pair, CRL); changes go to every enabled table in that order,
  // one storage lock at a time, and throw 571004 on a connection that is not
  // read-write. The password and its expiration time change in one batch
  // (the caller's, or one of their own): all tables or none. ---

  int getDBVersion() override;
  bool hasDBPasswordExpired() override;
  uint32_t getDBPasswordExpirationTime() override;
  void setDBPasswordExpirationTime(uint32_t time) override;
  // An old password that is missing or empty stands for defaultDBPassword().
  // Throws 574016 from the first table whose password it is not.
  void setDBPassword(const ZEFPasswordEncryptor& oldPassword, const ZEFPasswordEncryptor& newPassword,
                     uint32_t expirationTime) override;
  // The key table's label or, when it is empty, the key file's full path
  // (empty for a STRING database).
  ZEFString getDBLabel() override;
  void setDBLabel(const ZEFString& label) override;
  void deleteDBOnDisconnect() override;

  // --- Batches (zef/zefdbbatch.h; the steps on disk in filedbbatch.h) ---

  // Opens a batch over every enabled table (a table enabled later joins
  // it). Throws 571004 on a connection that is not read-write, 574010 when
  // this manager or another has a batch open on the tables.
  void beginBatch();
  // Commits (every changed table sealed once, then the commit point) or
  // undoes the batch. A failed commit undoes it and throws the failure.
  // Throws 574010 when no batch is open.
  void endBatch(bool commit);
  bool inBatch() const { return batchOpen; }

  bool isKindOf(const ZEFString& className) const override;
  ZEFString getTypeName() const override { return getClassName(); }
  static ZEFString getClassName() { return "FileDBManager"; }

  // The iterator as a FileDBIterator of the named table. Throws 571002
  // "iter is invalid - wrong type" for an iterator of another class,
  // "iter is invalid - wrong table" for one of another table.
  static FileDBIterator& downcastIterator(ZEFDBIterator& iter, const ZEFString& tableName);

  // The records in use in one table (0 keys, 1 key pairs, 2 CRLs), counted
  // in its indexes: no slot is read. Throws 571002 for another table number
  // and 574027 to 574029 for a table that is not enabled.
  uint32_t getRecordsInUse(int table);

 private:
  void connectFileDatabase();
  void connectStringDatabase();
  bool isFileConnection() const;
  bool isStringConnection() const;
  // Requires: connectionMutex held. Gives back every enabled table without
  // deleting files.
  void releaseTables();
  // Gives back this manager's use of the key table (see the copy constructor
  // for key storages shared over one image). Requires: connectionMutex held.
  void disconnectKeyStorage(bool deleteFile);
  // Key storages over a caller's image shared by duplicates: the number of
  // managers besides the first that use each. Guarded by connectionMutex.
  static std::map<FileDBKeyStorage*, uint64_t>& sharedImageKeyStorages();
  // Requires: connectionMutex held.
  template <class Storage>
  void enableTable(Storage*& storage, const ZEFConstString& suffix);
  // A new STRING description over one of this manager's images.
  std::unique_ptr<ZEFDBConnectInfo> makeImageConnectInfo(ZEFString& image) const;
  void requireWriteAccess(int line) const;
  // The enabled storage of a table (FileDBKeyStorage, FileDBKeyPairStorage,
  // FileDBCRLStorage). Throws 574027 / 574028 / 574029 when it is not.
  template <class Storage>
  Storage& require(int line) const;
  // op(storage) under the storage's mutex: a record operation's one lock.
  template <class Storage, class Op>
  auto onTable(int line, Op op);
  // A change: write access (571004) and the table checked, then op(storage)
  // under the storage's mutex once the batch's owner lets this manager change it.
  template <class Storage, class Op>
  auto changeTable(int line, Op op);
  // The record at or after the iterator's slot, the iterator moved past it.
  // Requires: the storage's mutex held.
  template <class Storage>
  static typename Storage::Record* nextRecord(Storage& s, ZEFDBIterator& iter);
  // The key, key-pair and CRL storages (null where not enabled), in the
  // order in which changes of a property are applied.
  std::array<FileDBStorage*, 3> tablesInOrder() const;
  // The table that answers a property read, or null.
  FileDBStorage* answeringTable() const;

  // Runs changes of every table inside the caller's open batch, or else in a
  // batch of their own (committed, or undone when they fail).
  void inOwnBatch(const std::function<void()>& changes);
  // Makes an enabled table part of the open batch.
  void joinBatch(FileDBStorage* s);
  // Puts every table of the batch back and leaves it; the first failure.
  void rollBackBatch();
  // FILE: the description takes the password the shared key table has now
  // (another manager may have changed it), before a table is connected.
  void takeTablesPassword();

  std::unique_ptr<ZEFDBConnectInfo> connectInfo;
  bool batchOpen = false;
  ZEFString batchMarker;                                // FILE: the marker file of the open batch
  std::unique_ptr<ZEFPasswordEncryptor> batchPassword;  // the description's at beginBatch
  FileDBKeyStorage* keyStorage = nullptr;
  FileDBKeyPairStorage* keyPairStorage = nullptr;
  FileDBCRLStorage* crlStorage = nullptr;
  bool deleteOnDisconnect = false;
  // STRING connections: the key-pair and CRL images and the descriptions
  // over them. Members go in reverse order, so each description goes before
  // the image it refers to, and all of them after the storages are released.
  ZEFString keyPairImage;
  std::unique_ptr<ZEFDBConnectInfo> keyPairConnectInfo;
  ZEFString crlImage;
  std::unique_ptr<ZEFDBConnectInfo> crlConnectInfo;
};

#endif  // DBFILE_FILEDBMANAGER_H
