#include "filedbcommit.h"

#include "filedbbinaryfile.h"
#include "filedbdatabasehash.h"
#include "filedbheader.h"

void FileDBCommit::commit(const ZEFPasswordEncryptor& key, bool inBatch) {
  header_.setPasswordHeaderHash(key);
  if (inBatch) {
    writeUnsealed();
    return;
  }
  seal(key);
}

void FileDBCommit::seal(const ZEFPasswordEncryptor& key) {
  file_.sync();  // the barrier: the slots before the header that describes them
  hashAndWrite(key);
}

void FileDBCommit::sealBatch(const ZEFPasswordEncryptor& key) {
  file_.sync();  // the barrier: every slot of the batch before the header
  header_.setPasswordHeaderHash(key);
  hashAndWrite(key);
}

void FileDBCommit::hashAndWrite(const ZEFPasswordEncryptor& key) {
  header_.storePasswordDatabaseHash(hash_.compute(FileDBDatabaseHash::prefixOf(header_), slots_,
                                                  header_.getRecordsAllocated(), header_.getFixedRecordLength(),
                                                  key));
  header_.persist(file_);
  file_.sync();
}

void FileDBCommit::writeUnsealed() { header_.persist(file_); }
