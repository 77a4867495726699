// FileDBKeyStorage: the key table (certificates with their private keys) in
// a table file of type "X509KEY".
//
// Its types, file type, minor versions and lookup kinds: FileDBKeySchema.
// The manager holds connectionMutex around connectFile, newFile and
// disconnect, and the storage's mutex around every other operation.
#ifndef DBFILE_FILEDBKEYSTORAGE_H
#define DBFILE_FILEDBKEYSTORAGE_H

#include "filedbkeyschema.h"
#include "filedbtablestorage.h"

class FileDBKeyStorage : public FileDBTableStorage<FileDBKeyStorage, FileDBKeySchema> {
 public:
  static constexpr const char* kSourcePath = "./dbfile/src/filedbkeystorage";
  // Records are decoded and renumbered at connect (renumberAndAdd).
  static constexpr bool kRenumbersAtConnect = true;
  static constexpr const char* kUpgradeTraceName = "getRecordFieldsAt_V1";

  ~FileDBKeyStorage() override;
  static ZEFString getClassName() { return "FileDBKeyStorage"; }
  bool isKindOf(const ZEFString& name) const override { return name == getClassName(); }
  ZEFString getTypeName() const override { return getClassName(); }
  // connectFile, newFile and disconnect: see FileDBTableStorage.

 private:
  using Base = FileDBTableStorage<FileDBKeyStorage, FileDBKeySchema>;
  friend Base;

  FileDBKeyStorage(const ZEFDBConnectInfo& d, const ZEFString& fileName);

  std::unique_ptr<FileDBKeyRecordFields> makeFields(const ZEFASNKeyRecord& record, uint32_t flag,
                                                    FileDBKeyRecordFields* slot);
  bool addRecordToIndexes(FileDBKeyRecordFields& fields, FileDBIterator& it, uint32_t& highest);
  void finishBuildIndexes(uint32_t badCount);
};

#endif  // DBFILE_FILEDBKEYSTORAGE_H
