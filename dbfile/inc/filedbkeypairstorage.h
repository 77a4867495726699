// FileDBKeyPairStorage: the key-pair table (certificate requests with their
// keys) in a table file of type "X509KYP".
//
// Lookup kinds: unique 0 record identifier, 1 label, 2 subject public key
// info (a public key occurs at most once among the key pairs); multi 0 every
// record. Locking as for the key table.
#ifndef DBFILE_FILEDBKEYPAIRSTORAGE_H
#define DBFILE_FILEDBKEYPAIRSTORAGE_H

#include "filedbkeypairmasterindex.h"
#include "filedbkeypairrecordfields.h"
#include "filedbtablestorage.h"

class FileDBKeyPairStorage
    : public FileDBTableStorage<FileDBKeyPairStorage, ZEFASNKeyPairRecord, FileDBKeyPairRecordFields,
                                FileDBKeyPairMasterIndex, KeyPairIndexEntry, ZEFASNKeyPairRecordContainer> {
 public:
  static constexpr const char* kSourcePath = "./dbfile/src/filedbkeypairstorage";
  // Records are decoded and renumbered at connect (renumberAndAdd).
  static constexpr bool kRenumbersAtConnect = true;
  static constexpr uint8_t kOldMinorVersion = 0;
  static constexpr uint8_t kCurrentMinorVersion = 1;
  static constexpr const char* kUpgradeTraceName = "getRecordFieldsAt_V0";
  static constexpr char kFileType[8] = {'X', '5', '0', '9', 'K', 'Y', 'P', '\0'};

  ~FileDBKeyPairStorage() override;
  static ZEFString getClassName() { return "FileDBKeyPairStorage"; }
  bool isKindOf(const ZEFString& name) const override { return name == getClassName(); }
  ZEFString getTypeName() const override { return getClassName(); }
  // connectFile, newFile and disconnect: see FileDBTableStorage.


 private:
  using Base = FileDBTableStorage<FileDBKeyPairStorage, ZEFASNKeyPairRecord, FileDBKeyPairRecordFields,
                                  FileDBKeyPairMasterIndex, KeyPairIndexEntry, ZEFASNKeyPairRecordContainer>;
  friend Base;

  FileDBKeyPairStorage(const ZEFDBConnectInfo& d, const ZEFString& fileName);

  std::unique_ptr<FileDBKeyPairRecordFields> makeFields(const ZEFASNKeyPairRecord& record, uint32_t flag,
                                                        FileDBKeyPairRecordFields* slot);
  bool addRecordToIndexes(FileDBKeyPairRecordFields& fields, FileDBIterator& it, uint32_t& highest);
  bool findUnique(uint32_t kind, const ZEFASNObject& key, uint64_t& position, uint32_t& id);
  bool findUniqueOfFields(uint32_t kind, const FileDBKeyPairRecordFields& fields, uint32_t& id);
  void checkUpdateConflicts(const KeyPairIndexEntry& stored, const FileDBKeyPairRecordFields& updated);
  FileDBMultiIndex* multiIndex(uint32_t kind, const ZEFASNObject& key, ZEFBuffer& digest);
  void finishBuildIndexes(uint32_t) {}
};

#endif  // DBFILE_FILEDBKEYPAIRSTORAGE_H
