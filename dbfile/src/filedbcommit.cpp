#include "filedbcommit.h"

#include <vector>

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
  // The header's getters trace: read in one fixed order, whatever order a
  // compiler gives the arguments of a call.
  const uint32_t L = header_.getFixedRecordLength();
  const uint32_t N = header_.getRecordsAllocated();
  const std::vector<uint8_t> prefix = FileDBDatabaseHash::prefixOf(header_);
  header_.storePasswordDatabaseHash(hash_.compute(prefix, slots_, N, L, key));
  header_.persist(file_);
  file_.sync();
}

void FileDBCommit::writeUnsealed() { header_.persist(file_); }
