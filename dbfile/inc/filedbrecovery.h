// FileDBRecovery: brings back a table file that a process killed in the
// middle of a change left unopenable. Hosts reach it through the exported
// entry zefdbfl_repair (zef/zefdbrepair.h); it never runs by itself.
//
// Every file it reads (the table, the journal, the kept copy) may be damaged
// or crafted: positions, lengths and counts are checked against the files
// before any byte is copied, and nothing is written unless the table it
// leaves opens (every check of a read-only connection, every slot indexed).
//
// What it mends, in this order (the steps of the repair entry's
// description, docs/plugin.md):
//   0. the before-image of a batch ("<table>.before", see filedbbatch.h):
//      the table put back from it when its batch did not commit (no
//      password is needed: the image is the table as it was), else removed.
//      Each later step only after the password has been proved by a header
//      hash;
//   1. the journal of an interrupted update in place ("<table>.update",
//      FileDBUpdateJournal, read by FileDBJournalCodec): the old slot and
//      header put back when the table does not open and the table with them
//      put back does; the journal is removed only after that has been
//      written and flushed, or when it cannot mend the table (but kept, and
//      574016 returned, when the password is not the one the journal's
//      header proves);
//   2. a kept copy of an interrupted rewrite ("<table>.rewrite",
//      FileDBKeptCopy): restored over the table when the table itself does
//      not open and the copy is complete (both its hashes and its size
//      check); otherwise removed;
//   3. bytes past H + N * L: whole slots that decode, agree with their
//      records and fit the indexes are kept (N grows to take them, both
//      hashes set again); the part after them that is shorter than a slot is
//      a partly appended slot and dropped; a damaged slot followed by a
//      valid one is refused, as is any tail when L is 0;
//   4. a database hash that no longer matches after an interrupted in-place
//      write: recomputed, but only when every slot decodes and its stored
//      digests agree with its record; a slot that does not is reported and
//      the hash is left as it is.
// With check-only set, the same steps run over a copy of the table in
// memory and removals are only noted: the lines and the result are those
// that the repair would give, and nothing on disk changes.
#ifndef DBFILE_FILEDBRECOVERY_H
#define DBFILE_FILEDBRECOVERY_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zef/zefcrypto.h"
#include "zef/zefpassword.h"
#include "zef/zefstring.h"

class FileDBBinaryFile;
class FileDBBuffer;
class ZEFBuffer;
class FileDBHeader;

class FileDBRecovery {
 public:
  using Report = std::function<void(const std::string& line)>;

  FileDBRecovery(const ZEFString& tableFile, const ZEFPasswordEncryptor& password, bool checkOnly, Report report);
  ~FileDBRecovery();
  FileDBRecovery(const FileDBRecovery&) = delete;
  FileDBRecovery& operator=(const FileDBRecovery&) = delete;

  // 0 when the table opens afterwards (with check-only: would open after a
  // repair); else the database error code that stops it. Throws nothing.
  long run() noexcept;

  // Only what a before-image, a journal or a kept copy proves is mended
  // (steps 0 to 2): what the read-write open of a table does before it
  // opens it.
  void setLeftoversOnly() { leftoversOnly_ = true; }
  // A second password the table may have (the new one of an interrupted
  // password change): tried when the first is not the table's.
  void setSecondPassword(const ZEFPasswordEncryptor& second) {
    second_ = second;
    hasSecond_ = true;
  }

 private:
  enum class Verdict { Sound, Unreadable, WrongPassword, BadSize, BadHash };
  struct Examined;

  long repair();
  long repairTable(FileDBBinaryFile& table);
  // Reads and checks a table image: header recognition, header hash, size,
  // database hash.
  Verdict examine(FileDBBinaryFile& f, Examined& out) const;
  // Whether every slot decodes and agrees with its record; reports the ones
  // that do not.
  bool slotsSound(FileDBBinaryFile& f, const FileDBHeader& h);
  void restoreFrom(FileDBBinaryFile& copy, FileDBBinaryFile& table);
  // Puts back the old slot and header kept by an update's journal when the
  // table opens with them (with check-only, tells whether it would): Sound
  // when put back, else what the table with them would be (WrongPassword
  // when the password is not the table's).
  Verdict restoreUpdate(const ZEFString& journal, FileDBBinaryFile& table);
  // Bytes past H + N * L: keeps the whole valid slots, drops a partial
  // tail; 0, or the code that stops the repair.
  long mendTail(FileDBBinaryFile& table, Examined& state);
  // Whether a table image opens read-only as the table its header names;
  // says why not when it does not.
  bool opens(ZEFString& image, std::string* why) const;
  // 0 when it opens so, else the code that refuses it.
  long openCode(ZEFString& image, std::string* why) const;
  // Whether the slot in buffer decodes and agrees with its record.
  bool slotValid(const ZEFBuffer& type, FileDBBuffer& slot) const;
  bool present(const ZEFString& name) const;
  void removeFile(const ZEFString& name);
  void say(const std::string& line) const;

  ZEFString tableFile_;
  ZEFPasswordEncryptor password_;
  bool checkOnly_;
  Report report_;
  ZEFAlgorithmFactory factory_;
  // With check-only: the files that the repair would have removed.
  std::vector<std::string> removed_;
  bool leftoversOnly_ = false;
  ZEFPasswordEncryptor second_;
  bool hasSecond_ = false;
};

#endif  // DBFILE_FILEDBRECOVERY_H
