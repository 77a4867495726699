// FileDBKeyStorage: the key table (certificates with their private keys) in
// a table file of type "X509KEY".
//
// Lookup kinds: unique 0 record identifier (INTEGER), 1 label, 2 certificate
// signature (BIT STRING), 3 to-be-signed certificate, 4 issuer and serial
// number; multi 0 every record, 1 subject name, 2 subject public key info.
// The manager holds connectionMutex around connectFile, newFile and
// disconnect, and the storage's mutex around every other operation.
#ifndef DBFILE_FILEDBKEYSTORAGE_H
#define DBFILE_FILEDBKEYSTORAGE_H

#include "filedbkeymasterindex.h"
#include "filedbkeyrecordfields.h"
#include "filedbtablestorage.h"

class FileDBKeyStorage
    : public FileDBTableStorage<FileDBKeyStorage, ZEFASNKeyRecord, FileDBKeyRecordFields, FileDBKeyMasterIndex,
                                KeyIndexEntry, ZEFASNKeyRecordContainer> {
 public:
  static constexpr const char* kSourcePath = "./dbfile/src/filedbkeystorage";
  // Records are decoded and renumbered at connect (renumberAndAdd).
  static constexpr bool kRenumbersAtConnect = true;
  static constexpr uint8_t kOldMinorVersion = 1;
  static constexpr uint8_t kCurrentMinorVersion = 2;
  static constexpr const char* kUpgradeTraceName = "getRecordFieldsAt_V1";
  static constexpr char kFileType[8] = {'X', '5', '0', '9', 'K', 'E', 'Y', '\0'};

  ~FileDBKeyStorage() override;
  static ZEFString getClassName() { return "FileDBKeyStorage"; }
  bool isKindOf(const ZEFString& name) const override { return name == getClassName(); }
  ZEFString getTypeName() const override { return getClassName(); }
  // connectFile, newFile and disconnect: see FileDBTableStorage.


 private:
  using Base = FileDBTableStorage<FileDBKeyStorage, ZEFASNKeyRecord, FileDBKeyRecordFields, FileDBKeyMasterIndex,
                                  KeyIndexEntry, ZEFASNKeyRecordContainer>;
  friend Base;

  FileDBKeyStorage(const ZEFDBConnectInfo& d, const ZEFString& fileName);

  std::unique_ptr<FileDBKeyRecordFields> makeFields(const ZEFASNKeyRecord& record, uint32_t flag,
                                                    FileDBKeyRecordFields* slot);
  bool addRecordToIndexes(FileDBKeyRecordFields& fields, FileDBIterator& it, uint32_t& highest);
  bool findUnique(uint32_t kind, const ZEFASNObject& key, uint64_t& position, uint32_t& id);
  bool findUniqueOfFields(uint32_t kind, const FileDBKeyRecordFields& fields, uint32_t& id);
  void checkUpdateConflicts(const KeyIndexEntry& stored, const FileDBKeyRecordFields& updated);
  FileDBMultiIndex* multiIndex(uint32_t kind, const ZEFASNObject& key, ZEFBuffer& digest);
  void finishBuildIndexes(uint32_t badCount);
};

#endif  // DBFILE_FILEDBKEYSTORAGE_H
