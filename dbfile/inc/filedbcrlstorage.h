// FileDBCRLStorage: the table of certificate revocation lists in a table
// file of type "X509CRL".
//
// Its types, file type, minor versions and lookup kinds: FileDBCRLSchema.
// Unlike the other tables, identifiers read
// from the file are kept as they are and the digests stored in the slots are
// used as read. Locking as for the key table.
#ifndef DBFILE_FILEDBCRLSTORAGE_H
#define DBFILE_FILEDBCRLSTORAGE_H

#include "filedbcrlschema.h"
#include "filedbtablestorage.h"

class FileDBCRLStorage : public FileDBTableStorage<FileDBCRLStorage, FileDBCRLSchema> {
 public:
  static constexpr const char* kSourcePath = "./dbfile/src/filedbcrlstorage";
  // Slots enter the indexes as read (addRecordToIndexes), not renumbered.
  static constexpr bool kRenumbersAtConnect = false;
  static constexpr const char* kUpgradeTraceName = "getRecordFieldsAt_V0";

  ~FileDBCRLStorage() override;
  static ZEFString getClassName() { return "FileDBCRLStorage"; }
  bool isKindOf(const ZEFString& name) const override { return name == getClassName(); }
  ZEFString getTypeName() const override { return getClassName(); }
  // connectFile, newFile and disconnect: see FileDBTableStorage.

 private:
  using Base = FileDBTableStorage<FileDBCRLStorage, FileDBCRLSchema>;
  friend Base;

  FileDBCRLStorage(const ZEFDBConnectInfo& d, const ZEFString& fileName);

  std::unique_ptr<FileDBCRLRecordFields> makeFields(const ZEFASNCRLRecord& record, uint32_t flag,
                                                    FileDBCRLRecordFields* slot);
  bool addRecordToIndexes(FileDBCRLRecordFields& fields, FileDBIterator& it, uint32_t& highest);
  void finishBuildIndexes(uint32_t) {}
};

#endif  // DBFILE_FILEDBCRLSTORAGE_H
