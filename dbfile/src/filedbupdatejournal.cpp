/*
 * Saves a table's header and one slot to a side file before they are updated, and discards that
 * file afterwards. The constructor must finish before the table is changed; done, or else the
 * destructor, ends the journal. The refuse flag belongs to the caller and is both read and set
 * here.
 */
#include "filedbupdatejournal.h"

#include <vector>

#include "filedbbinaryfile.h"
#include "filedbcompanion.h"
#include "filedbjournalcodec.h"
#include "zef/zefexception.h"

FileDBUpdateJournal::FileDBUpdateJournal(FileDBBinaryFile* table, uint32_t H, uint32_t L, uint64_t position,
                                         bool& refuse)
    : refuse_(refuse) {
  if (table == nullptr) return;
  FileDBBinaryFile& f = *table;
  std::vector<uint8_t> header(H), slot(L);
  f.setPosition(0);
  uint64_t n = H;
  f.read(header.data(), n);
  f.setPosition(position);
  n = L;
  f.read(slot.data(), n);
  const std::vector<uint8_t> bytes = FileDBJournalCodec::encode(position, header.data(), H, slot.data(), L);

  name_ = f.getFileName() + kSuffix;
  if (FileDBBinaryFile::exists(name_)) FileDBBinaryFile::remove(name_);
  journal_.reset(new FileDBBinaryFile());
  journal_->openNew(name_);
  try {
    journal_->write(bytes.data(), bytes.size());
    // The contents are synced before the directory, so the name is made durable only once the
    // bytes are.
    journal_->sync();
    FileDBBinaryFile::syncDirectory(name_);
  } catch (...) {
    // Incomplete: never restored; removed here or at the next open.
    journal_.reset();
    try {
      FileDBBinaryFile::remove(name_);
    } catch (const ZEFDBException& e) {
      e.trace();
    }
    throw;
  }
}

void FileDBUpdateJournal::done() {
  if (!journal_) return;
  const bool emptied = filedb_companion::empty(*journal_);
  journal_.reset();  // closes it; a failure there is traced
  const bool removed = filedb_companion::remove(name_);
  // One success is enough: a file that was emptied but not removed leaves the flag as it was.
  if (!emptied && !removed) refuse_ = true;
}

FileDBUpdateJournal::~FileDBUpdateJournal() {
  // With the flag already set, the journal is closed but its file stays on disk, contents
  // included.
  if (refuse_) {
    journal_.reset();
    return;
  }
  try {
    done();
  } catch (...) {
    refuse_ = true;
  }
}
