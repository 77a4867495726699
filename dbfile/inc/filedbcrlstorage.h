// FileDBCRLStorage: the table of certificate revocation lists in a table
// file of type "X509CRL".
//
// Lookup kinds: unique 0 record identifier, 1 label, 2 CRL signature (BIT
// STRING), 3 to-be-signed CRL; multi 0 every record, 1 issuer name (several
// CRLs may come from one issuer). Unlike the other tables, identifiers read
// from the file are kept as they are and the digests stored in the slots are
// used as read. Locking as for the key table.
#ifndef DBFILE_FILEDBCRLSTORAGE_H
#define DBFILE_FILEDBCRLSTORAGE_H

#include "filedbcrlmasterindex.h"
#include "filedbcrlrecordfields.h"
#include "filedbtablestorage.h"

class FileDBCRLStorage
    : public FileDBTableStorage<FileDBCRLStorage, ZEFASNCRLRecord, FileDBCRLRecordFields, FileDBCRLMasterIndex,
                                CRLIndexEntry, ZEFASNCRLRecordContainer> {
 public:
  static constexpr const char* kSourcePath = "./dbfile/src/filedbcrlstorage";
  // Records are decoded and renumbered at connect (renumberAndAdd).
  static constexpr bool kRenumbersAtConnect = false;
  static constexpr uint8_t kOldMinorVersion = 0;
  static constexpr uint8_t kCurrentMinorVersion = 1;
  static constexpr const char* kUpgradeTraceName = "getRecordFieldsAt_V0";
  static constexpr char kFileType[8] = {'X', '5', '0', '9', 'C', 'R', 'L', '\0'};

  ~FileDBCRLStorage() override;
  static ZEFString getClassName() { return "FileDBCRLStorage"; }
  bool isKindOf(const ZEFString& name) const override { return name == getClassName(); }
  ZEFString getTypeName() const override { return getClassName(); }
  // connectFile, newFile and disconnect: see FileDBTableStorage.


 private:
  using Base = FileDBTableStorage<FileDBCRLStorage, ZEFASNCRLRecord, FileDBCRLRecordFields, FileDBCRLMasterIndex,
                                  CRLIndexEntry, ZEFASNCRLRecordContainer>;
  friend Base;

  FileDBCRLStorage(const ZEFDBConnectInfo& d, const ZEFString& fileName);

  std::unique_ptr<FileDBCRLRecordFields> makeFields(const ZEFASNCRLRecord& record, uint32_t flag,
                                                    FileDBCRLRecordFields* slot);
  bool addRecordToIndexes(FileDBCRLRecordFields& fields, FileDBIterator& it, uint32_t& highest);
  bool findUnique(uint32_t kind, const ZEFASNObject& key, uint64_t& position, uint32_t& id);
  bool findUniqueOfFields(uint32_t kind, const FileDBCRLRecordFields& fields, uint32_t& id);
  void checkUpdateConflicts(const CRLIndexEntry& stored, const FileDBCRLRecordFields& updated);
  FileDBMultiIndex* multiIndex(uint32_t kind, const ZEFASNObject& key, ZEFBuffer& digest);
  void finishBuildIndexes(uint32_t) {}
};

#endif  // DBFILE_FILEDBCRLSTORAGE_H
