// FileDBKeyPairStorage: the key-pair table (certificate requests with their
// keys) in a table file of type "X509KYP".
//
// Its types, file type, minor versions and lookup kinds:
// FileDBKeyPairSchema. Locking as for the key table.
#ifndef DBFILE_FILEDBKEYPAIRSTORAGE_H
#define DBFILE_FILEDBKEYPAIRSTORAGE_H

#include "filedbkeypairschema.h"
#include "filedbtablestorage.h"

class FileDBKeyPairStorage : public FileDBTableStorage<FileDBKeyPairStorage, FileDBKeyPairSchema> {
 public:
  static constexpr const char* kSourcePath = "./dbfile/src/filedbkeypairstorage";
  // Records are decoded and renumbered at connect (renumberAndAdd).
  static constexpr bool kRenumbersAtConnect = true;
  static constexpr const char* kUpgradeTraceName = "getRecordFieldsAt_V0";

  ~FileDBKeyPairStorage() override;
  static ZEFString getClassName() { return "FileDBKeyPairStorage"; }
  bool isKindOf(const ZEFString& name) const override { return name == getClassName(); }
  ZEFString getTypeName() const override { return getClassName(); }
  // connectFile, newFile and disconnect: see FileDBTableStorage.

 private:
  using Base = FileDBTableStorage<FileDBKeyPairStorage, FileDBKeyPairSchema>;
  friend Base;

  FileDBKeyPairStorage(const ZEFDBConnectInfo& d, const ZEFString& fileName);

  std::unique_ptr<FileDBKeyPairRecordFields> makeFields(const ZEFASNKeyPairRecord& record, uint32_t flag,
                                                        FileDBKeyPairRecordFields* slot);
  bool addRecordToIndexes(FileDBKeyPairRecordFields& fields, FileDBIterator& it, uint32_t& highest);
  void finishBuildIndexes(uint32_t) {}
};

#endif  // DBFILE_FILEDBKEYPAIRSTORAGE_H
