/*
 * Repairs a table left by an interrupted change, or in check-only mode runs the same steps over a
 * copy in memory and reports what they would do. run calls repair, which chooses the file or the
 * copy, and repairTable then undoes an unfinished batch, uses or discards the update journal and
 * the kept copy, and last mends the tail or the database hash. examine judges the table between
 * these steps, and its verdict decides what follows. A recomputed hash is written to the table
 * only after the resulting image has opened as a storage in memory.
 */
#include "filedbrecovery.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

#include "filedbbatch.h"
#include "filedbbinaryfile.h"
#include "filedbbuffer.h"
#include "filedbcrlrecordfields.h"
#include "filedbcrlstorage.h"
#include "filedbheader.h"
#include "filedbjournalcodec.h"
#include "filedbkeptcopy.h"
#include "filedbkeypairrecordfields.h"
#include "filedbkeypairstorage.h"
#include "filedbkeyrecordfields.h"
#include "filedbkeystorage.h"
#include "filedbstorage.h"
#include "filedbupdatejournal.h"
#include "stringdbbinaryfile.h"
#include "zef/zefasn.h"
#include "zef/zefconnectinfo.h"
#include "zef/zefdbrepair.h"
#include "zef/zeferrors.h"
#include "zef/zefexception.h"
#include "zef/zeftrace.h"

namespace {

const char kSourcePath[] = "./dbfile/src/filedbrecovery";

std::string offsetText(uint64_t offset) { return std::to_string(offset); }

bool fileTypeIs(const ZEFBuffer& type, const char* name) {
  // Exactly eight bytes are compared, with no terminator expected, so name must point to at least
  // eight.
  return type.getLength() == 8 && std::memcmp(type.getData(), name, 8) == 0;
}

// Calls f with a null pointer of the storage class whose file type `type`
// is, and says whether one is.
template <class F>
bool withStorageOf(const ZEFBuffer& type, F&& f) {
  // The null pointer only carries a type: the callbacks take the class from decltype and must not
  // dereference it.
  if (fileTypeIs(type, FileDBKeyStorage::Schema::kFileType)) {
    f(static_cast<FileDBKeyStorage*>(nullptr));
  } else if (fileTypeIs(type, FileDBKeyPairStorage::Schema::kFileType)) {
    f(static_cast<FileDBKeyPairStorage*>(nullptr));
  } else if (fileTypeIs(type, FileDBCRLStorage::Schema::kFileType)) {
    f(static_cast<FileDBCRLStorage*>(nullptr));
  } else {
    return false;
  }
  return true;
}

// Whether a slot's stored keys are those its record gives.
bool agrees(const FileDBKeyRecordFields& a, const FileDBKeyRecordFields& b) {
  // The record flag and the issuer record ID are left out: rebuilt copies them from the stored
  // fields, so comparing them would prove nothing.
  return a.label == b.label && a.signatureHash == b.signatureHash && a.unsignedCertHash == b.unsignedCertHash &&
         a.subjectNameHash == b.subjectNameHash && a.subjectPublicKeyInfoHash == b.subjectPublicKeyInfoHash &&
         a.issuerAndSerialNumberHash == b.issuerAndSerialNumberHash;
}
bool agrees(const FileDBKeyPairRecordFields& a, const FileDBKeyPairRecordFields& b) {
  return a.label == b.label && a.subjectPublicKeyInfoHash == b.subjectPublicKeyInfoHash;
}
bool agrees(const FileDBCRLRecordFields& a, const FileDBCRLRecordFields& b) {
  return a.label == b.label && a.signatureHash == b.signatureHash && a.unsignedCRLHash == b.unsignedCRLHash &&
         a.issuerNameHash == b.issuerNameHash;
}

// Derives the keys again from the decoded record. As a plain function it is preferred to the
// template below when both match equally, which is how key records get their extra issuer record
// ID argument.
FileDBKeyRecordFields rebuilt(const ZEFAlgorithmFactory& f, const ZEFASNKeyRecord& r,
                              const FileDBKeyRecordFields& stored) {
  return FileDBKeyRecordFields(f, r, stored.recordFlag, stored.issuerRecordID);
}
template <class Record, class Fields>
Fields rebuilt(const ZEFAlgorithmFactory& f, const Record& r, const Fields& stored) {
  return Fields(f, r, stored.recordFlag);
}

// Decodes one slot of a table, its record, and compares the keys.
template <class Record, class Fields>
bool slotAgrees(const ZEFAlgorithmFactory& factory, FileDBBuffer& slot) {
  Fields stored(slot);
  Record record;
  ZEFASNUtility::setDEREncoding(record, stored.encoding);
  return agrees(stored, rebuilt(factory, record, stored));
}

}  // namespace

// What examine learned: size is the file's real length, expected the length its header gives.
// Verdicts Unreadable and WrongPassword leave both numbers as they were, so they mean something
// only after the password has been accepted.
struct FileDBRecovery::Examined {
  std::unique_ptr<FileDBHeader> header;
  uint64_t size = 0;
  uint64_t expected = 0;
};

FileDBRecovery::FileDBRecovery(const ZEFString& tableFile, const ZEFPasswordEncryptor& password, bool checkOnly,
                               Report report)
    : tableFile_(tableFile), password_(password), checkOnly_(checkOnly), report_(std::move(report)) {}

FileDBRecovery::~FileDBRecovery() = default;

void FileDBRecovery::say(const std::string& line) const {
  if (report_) report_(line);
}

// Turns each exception into a return code, since the C entry points hand this result straight to
// their caller. Errors of other kinds than ZEFException are reported as kFileRead.
long FileDBRecovery::run() noexcept {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "run");
  try {
    const long result = repair();
    // The second password gets a single try, and only after the first was refused. When the
    // journal step returns this code it has left the journal in place, so the second pass can
    // still use it.
    if (result != zef_err::kWrongPassword || !hasSecond_) return result;
    say(tableFile_.str() + ": trying the second password");
    std::swap(password_, second_);
    hasSecond_ = false;
    return repair();
  } catch (const ZEFException& e) {
    e.trace();
    say(tableFile_.str() + ": " + e.what());
    return e.getError();
  } catch (const std::bad_alloc&) {
    say(tableFile_.str() + ": out of memory");
    return zef_err::kFileRead;
  } catch (...) {
    say(tableFile_.str() + ": unexpected failure");
    return zef_err::kFileRead;
  }
}

// Checks in the order header, password, size, database hash, and stops at the first that fails. A
// later verdict therefore implies that the earlier checks passed: BadHash, for example, means that
// the header is readable, the password right and the size exact.
FileDBRecovery::Verdict FileDBRecovery::examine(FileDBBinaryFile& f, Examined& out) const {
  try {
    out.header = FileDBStorage::readHeader(factory_, f);
  } catch (const ZEFDBException& e) {
    e.trace();
    return Verdict::Unreadable;
  }
  FileDBHeader& h = *out.header;
  try {
    h.validatePasswordHeaderHash(password_);
  } catch (const ZEFDBException& e) {
    // Only the expected code becomes a verdict; other errors travel up to run and end the repair.
    if (e.getError() != zef_err::kWrongPassword) throw;
    return Verdict::WrongPassword;
  }
  out.size = f.getSize();
  const uint64_t L = h.getFixedRecordLength();
  const uint64_t N = h.getRecordsAllocated();
  // Worked out in 64 bits so that a large slot count cannot wrap. A header of 100 bytes with 3
  // slots of 5000 gives 15100.
  out.expected = h.getSize() + N * L;
  // The size is settled before the hash is computed, so a header that claims more slots than the
  // file holds cannot send the hash past its end. Slots of length 0 would pass the size
  // comparison, hence the second test.
  if (out.size != out.expected || (N != 0 && L == 0)) return Verdict::BadSize;
  try {
    h.validatePasswordDatabaseHash(f, password_);
  } catch (const ZEFDBException& e) {
    if (e.getError() != zef_err::kBadContent) throw;
    return Verdict::BadHash;
  }
  return Verdict::Sound;
}

bool FileDBRecovery::slotValid(const ZEFBuffer& type, FileDBBuffer& slot) const {
  slot.setPosition(0);
  uint32_t flag = 0;
  slot.get(flag);
  // Flag 1 marks a live slot and 2 a deleted one, and a deleted slot must still decode. Flag 0 is
  // refused here; slotsSound skips such slots before it calls this, while mendTail counts them as
  // damaged.
  if (flag != 1 && flag != 2) return false;
  try {
    bool agreed = false;
    withStorageOf(type, [&](auto* storage) {
      using Schema = typename std::remove_pointer_t<decltype(storage)>::Schema;
      agreed = slotAgrees<typename Schema::Record, typename Schema::Fields>(factory_, slot);
    });
    // Stays false for a file type that withStorageOf does not know, so a slot of an unknown table
    // is never valid.
    return agreed;
  } catch (const ZEFException& e) {
    e.trace();
  }
  return false;
}

bool FileDBRecovery::slotsSound(FileDBBinaryFile& f, const FileDBHeader& h) {
  const uint32_t L = h.getFixedRecordLength();
  const uint32_t N = h.getRecordsAllocated();
  const uint64_t H = h.getSize();
  const ZEFBuffer type = h.getFileType();
  // The empty callback only asks whether the type is known.
  if (!withStorageOf(type, [](auto*) {})) {
    say(tableFile_.str() + ": unknown table type; slots not checked");
    return false;
  }
  if (N == 0) return true;  // L is proved by the file's size only when there are slots
  FileDBBuffer slot(L);
  bool sound = true;
  for (uint32_t i = 0; i < N; ++i) {
    const uint64_t position = H + uint64_t(i) * L;
    f.setPosition(position);
    slot.reset();
    slot.read(f, L);
    slot.setPosition(0);
    uint32_t flag = 0;
    slot.get(flag);
    if (flag == 0) continue;  // never written
    if (!slotValid(type, slot)) {
      say(tableFile_.str() + ": slot " + std::to_string(i) + " at offset " + offsetText(position) +
          " is damaged (it does not decode, or its keys disagree with its record)");
      // The loop goes on after a damaged slot so that the report names each of them.
      sound = false;
    }
  }
  return sound;
}

// Tries the image as a real storage, so the table class's own checks decide. Returns 0 or the
// error code, and fills why, when given, only on failure. The storage is closed again before the
// return.
long FileDBRecovery::openCode(ZEFString& image, std::string* why) const {
  if (image.size() < 16) {
    if (why) *why = "too short for a header";
    return zef_err::kFileRead;
  }
  const uint8_t* p = reinterpret_cast<const uint8_t*>(image.data());
  // OpenV3 because the storage constructor refuses a version 3 header under OpenV4 and makes no
  // such demand here.
  ZEFDBConnectInfo::STRING d(ZEFConstString(""), image, password_, ZEFDBConnectInfo::OpenV3,
                             ZEFDBConnectInfo::ReadOnly);
  try {
    const ZEFBuffer type(p + FileDBHeader::kFileTypeOffset, 8);
    std::unique_ptr<FileDBStorage> s;
    const bool known = withStorageOf(
        type, [&](auto* storage) { s.reset(std::remove_pointer_t<decltype(storage)>::connectFile(d, ZEFString())); });
    if (!known) {
      if (why) *why = "the file type is none of the three tables'";
      return zef_err::kBadFile;
    }
    return 0;
  } catch (const ZEFException& e) {
    e.trace();
    if (why) *why = e.what();
    return e.getError();
  }
}

bool FileDBRecovery::opens(ZEFString& image, std::string* why) const { return openCode(image, why) == 0; }

bool FileDBRecovery::present(const ZEFString& name) const {
  // In check-only mode a removed file is still on disk. The list hides it, so later steps see the
  // directory as a real run would have left it.
  if (std::find(removed_.begin(), removed_.end(), name.str()) != removed_.end()) return false;
  return FileDBBinaryFile::exists(name);
}

void FileDBRecovery::removeFile(const ZEFString& name) {
  if (checkOnly_) {
    removed_.push_back(name.str());
    return;
  }
  FileDBBinaryFile::remove(name);
  // Flushes the directory too, so that the removal itself survives a crash.
  FileDBBinaryFile::syncDirectory(name);
}

// Overwrites the table with the copy, in pieces of 64 KiB: 150000 bytes go as 65536, 65536 and
// 18928. The caller removes the copy only after the final sync, so a restore that stops half way
// can be run again.
void FileDBRecovery::restoreFrom(FileDBBinaryFile& copy, FileDBBinaryFile& table) {
  const uint64_t size = copy.getSize();
  table.setSize(size);
  copy.setPosition(0);
  table.setPosition(0);
  std::vector<uint8_t> chunk(1 << 16);
  for (uint64_t done = 0; done < size;) {
    uint64_t n = std::min<uint64_t>(chunk.size(), size - done);
    copy.read(chunk.data(), n);
    table.write(chunk.data(), n);
    done += n;
  }
  table.sync();
}

// Puts the journal's old header and slot back into the table. Sound is returned only once they are
// written and flushed; with any other verdict the table is untouched. Of those, WrongPassword
// makes repairTable keep the journal.
FileDBRecovery::Verdict FileDBRecovery::restoreUpdate(const ZEFString& journalName, FileDBBinaryFile& table) {
  const uint64_t tableSize = table.getSize();
  FileDBJournalCodec::Entry j;
  std::string why;
  bool fits;
  {
    // The block ends the use of the journal file before the caller removes it.
    FileDBBinaryFile f(journalName, ZEFDBConnectInfo::ReadOnly);
    fits = FileDBJournalCodec::decode(f, tableSize, j, why);
  }
  if (!fits) {
    say(tableFile_.str() + ": the journal " + journalName.str() + " does not fit this table: " + why);
    return Verdict::Unreadable;
  }

  // The table with the old header and slot put back, in memory: restored
  // only when that image opens (so a stale journal never undoes later
  // commits).
  ZEFString image;
  table.setPosition(0);
  table.read(image, tableSize);
  const uint32_t H = j.headerSize;
  const uint32_t L = j.recordLength;
  // The journal's bytes are the old header followed by the old slot. With H = 100, L = 5000 and
  // position 5100, bytes 0 to 99 go to the start and bytes 100 to 5099 go to offset 5100.
  std::memcpy(image.data(), j.bytes.data(), H);
  std::memcpy(image.data() + j.position, j.bytes.data() + H, L);
  {
    StringDBBinaryFile candidate(&image, ZEFDBConnectInfo::ReadOnly);
    Examined state;
    const Verdict v = examine(candidate, state);
    if (v != Verdict::Sound) return v;
  }
  if (!opens(image, &why)) {
    say(tableFile_.str() + ": the table with the journal's record put back would not open: " + why);
    return Verdict::BadHash;
  }
  // The journal is still on disk during these writes, so if they are cut short another run can
  // make the same restore.
  table.setPosition(j.position);
  uint64_t n = L;
  table.write(j.bytes.data() + H, n);
  table.setPosition(0);
  n = H;
  table.write(j.bytes.data(), n);
  table.sync();
  return Verdict::Sound;
}

// Handles a file longer than its header gives; the caller must have ruled out a shorter one, or
// extra would wrap. Returns 0 when mended, an error code when refused, and -1 when the tail is cut
// but the database hash still has to be recomputed.
long FileDBRecovery::mendTail(FileDBBinaryFile& table, Examined& state) {
  const std::string name = tableFile_.str();
  FileDBHeader& h = *state.header;
  const uint64_t L = h.getFixedRecordLength();
  const uint64_t N = h.getRecordsAllocated();
  const uint64_t extra = state.size - state.expected;
  if (L == 0) {
    say(name + ": the header gives a record length of 0, so the " + std::to_string(extra) +
        " bytes past its end cannot be slots; not repaired");
    return zef_err::kBadContent;
  }
  const ZEFBuffer type = h.getFileType();
  // With expected 15100, L 5000 and a size of 27100, extra is 12000: two whole slots and 2000
  // bytes of a third. If both slots are valid, keep is 2 and the new size 25100.
  const uint64_t whole = extra / L;
  uint64_t keep = 0;
  if (whole != 0) {
    // L is at most the tail's length here, so the buffer is bounded by the
    // file.
    FileDBBuffer slot(static_cast<uint32_t>(L));
    bool damaged = false;
    for (uint64_t i = 0; i < whole; ++i) {
      const uint64_t position = state.expected + i * L;
      table.setPosition(position);
      slot.reset();
      slot.read(table, static_cast<uint32_t>(L));
      const bool valid = slotValid(type, slot);
      // Only an unbroken run of valid slots right after the counted ones can be kept. A valid slot
      // behind a damaged one would have to be thrown away, so the repair refuses instead.
      if (valid && damaged) {
        say(name + ": the slot at offset " + offsetText(position) +
            " past the slots the header counts is whole and valid, but follows a damaged one; not repaired");
        return zef_err::kBadContent;
      }
      if (valid) {
        ++keep;
      } else {
        damaged = true;
      }
    }
  }
  const uint64_t newN = N + keep;
  const uint64_t newSize = state.expected + keep * L;
  // The count is cast to 32 bits below, and the storage does its size arithmetic in 32 bits too.
  if (newN > 0xFFFFFFFFull || newSize > 0xFFFFFFFFull) {
    say(name + ": the whole slots past the header's count would take the table to 4 GiB; not repaired");
    return zef_err::kBadContent;
  }
  if (keep != 0) {
    say(name + ": " + (checkOnly_ ? "would keep " : "kept ") + std::to_string(keep) + " whole valid slot" +
        (keep == 1 ? "" : "s") + " at offset " + offsetText(state.expected) +
        " past the slots its header counts (records allocated " + std::to_string(N) + " -> " + std::to_string(newN) +
        ")");
  }
  if (newSize != state.size) {
    say(name + ": " + (checkOnly_ ? "would drop " : "dropped ") + std::to_string(state.size - newSize) +
        " bytes of a partly appended slot at offset " + offsetText(newSize));
  }
  if (keep != 0) {
    // Sealed only when every slot is sound and the sealed image opens.
    ZEFString image;
    table.setPosition(0);
    table.read(image, newSize);
    // Writable, because the new header is persisted into the image before that image is tried.
    StringDBBinaryFile candidate(&image, ZEFDBConnectInfo::ReadWrite);
    std::unique_ptr<FileDBHeader> sealed = FileDBStorage::readHeader(factory_, candidate);
    sealed->setRecordsAllocated(static_cast<uint32_t>(newN));
    if (!slotsSound(candidate, *sealed)) {
      say(name + ": some slots are damaged; not repaired");
      return zef_err::kBadContent;
    }
    // The same order as in resize and purge: the changed field, the header hash, the database
    // hash, then persist.
    sealed->setPasswordHeaderHash(password_);
    sealed->setPasswordDatabaseHash(candidate, password_);
    sealed->persist(candidate);
    std::string why;
    if (!opens(image, &why)) {
      say(name + ": the table with those slots kept would not open: " + why + "; not repaired");
      return zef_err::kBadContent;
    }
    // The kept slots are already in the file, so only the tail is cut and the header replaced. A
    // stop between the two leaves whole valid slots past the old count, which another run mends in
    // the same way.
    table.setSize(newSize);
    table.setPosition(0);
    uint64_t n = sealed->getSize();
    table.write(image.data(), n);
    table.sync();
    return examine(table, state) == Verdict::Sound ? 0 : zef_err::kBadContent;
  }
  // No slot was kept, so the cut brings the file to the size its header gives and examine can get
  // as far as the database hash.
  table.setSize(newSize);
  table.sync();
  const Verdict verdict = examine(table, state);
  if (verdict == Verdict::Sound) return 0;
  if (verdict != Verdict::BadHash) return zef_err::kBadContent;
  return -1;  // go on with the database hash
}

long FileDBRecovery::repair() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "repair");
  if (!checkOnly_) {
    FileDBBinaryFile table(tableFile_, ZEFDBConnectInfo::ReadWrite);
    return repairTable(table);
  }
  // The same steps over a copy in memory, the file held for shared reading
  // meanwhile.
  FileDBBinaryFile file(tableFile_, ZEFDBConnectInfo::ReadOnly);
  const uint64_t size = file.getSize();
  // Tested before the read so that an oversized file is not loaded; repairTable repeats the test
  // for the path that works on the file itself.
  if (size > 0xFFFFFFFFull) {
    say(tableFile_.str() + ": the file is " + std::to_string(size) + " bytes, more than a table can hold");
    return zef_err::kBadContent;
  }
  ZEFString image;
  file.setPosition(0);
  file.read(image, size);
  // The repair steps write to this copy, and their changes vanish with it when the function
  // returns.
  StringDBBinaryFile copy(&image, ZEFDBConnectInfo::ReadWrite);
  return repairTable(copy);
}

// Runs the repair steps in a fixed order: batch, journal, kept copy, then the table itself.
// Leftover files come first because they may hold the exact earlier bytes, whereas the last steps
// can only cut the tail or compute a new hash over what is there.
long FileDBRecovery::repairTable(FileDBBinaryFile& table) {
  const std::string name = tableFile_.str();
  const std::string would = checkOnly_ ? "would be " : "";
  if (table.getSize() > 0xFFFFFFFFull) {
    say(name + ": the file is " + std::to_string(table.getSize()) + " bytes, more than a table can hold");
    return zef_err::kBadContent;
  }
  // An unfinished batch: the table as it was before it (into the copy in
  // memory with check-only); the steps below then judge that table.
  filedb_batch::recover(tableFile_, table, checkOnly_, [this](const std::string& l) { say(l); });
  // Shared by the steps below: after each change to the table examine must fill it again, as the
  // final cases use its header and sizes.
  Examined state;
  Verdict verdict = examine(table, state);

  const ZEFString journal = tableFile_ + FileDBUpdateJournal::kSuffix;
  if (present(journal)) {
    // A sound table needs nothing from the journal, and putting the old record back could undo a
    // finished commit. Unreadable then merely stands for "not restored".
    const Verdict mended = verdict == Verdict::Sound ? Verdict::Unreadable : restoreUpdate(journal, table);
    const bool restored = mended == Verdict::Sound;
    if (mended == Verdict::WrongPassword) {
      // Not this password's to judge: the journal stays for a repair with
      // the right one.
      say(name + ": wrong password; the journal of an interrupted update is kept (" + journal.str() + ")");
      return zef_err::kWrongPassword;
    }
    if (restored) {
      say(name + ": " + (checkOnly_ ? "would put back" : "put back") +
          " the record of an interrupted update from its journal");
    } else {
      say(name + ": " + (checkOnly_ ? "would remove " : "removed ") + "the journal of an update that " +
          (verdict == Verdict::Sound ? "completed or never began" : "cannot mend this table") + " (" + journal.str() +
          ")");
    }
    // Removed only now: what it held is written and flushed.
    removeFile(journal);
    if (restored) verdict = examine(table, state);
  }

  const ZEFString kept = tableFile_ + FileDBKeptCopy::kSuffix;
  if (present(kept)) {
    Examined copyState;
    Verdict copyVerdict;
    {
      FileDBBinaryFile copy(kept, ZEFDBConnectInfo::ReadOnly);
      copyVerdict = examine(copy, copyState);
      // The copy replaces the table only if the table is not sound and the copy passes each check
      // of examine, including both hashes.
      if (verdict != Verdict::Sound && copyVerdict == Verdict::Sound) {
        say(name + ": " + would + "restored from the complete copy of an interrupted rewrite");
        restoreFrom(copy, table);
      }
    }
    // With this password neither file can be judged, so the copy stays for a run with the right
    // one.
    if (verdict == Verdict::WrongPassword && copyVerdict == Verdict::WrongPassword) {
      say(name + ": wrong password");
      return zef_err::kWrongPassword;
    }
    // The exact opposite of the restore test above, so the copy is reported either as restored or
    // as removed unused.
    if (verdict == Verdict::Sound || copyVerdict != Verdict::Sound) {
      say(name + ": " + (checkOnly_ ? "would remove " : "removed ") +
          (verdict == Verdict::Sound ? "a stale" : "an incomplete") + " copy of an interrupted rewrite (" + kept.str() +
          ")");
    }
    removeFile(kept);
    if (copyVerdict == Verdict::Sound && verdict != Verdict::Sound) verdict = examine(table, state);
  }

  // In this mode the table is not cut or given a new hash; a table that is still unsound is only
  // reported through the code.
  if (leftoversOnly_) return verdict == Verdict::Sound ? 0 : zef_err::kBadContent;
  switch (verdict) {
    case Verdict::Sound: {
      // Both hashes and the size hold; the table's own checks (file type,
      // minor version, every slot decoded) decide whether it opens.
      ZEFString image;
      table.setPosition(0);
      table.read(image, table.getSize());
      std::string why;
      const long code = openCode(image, &why);
      if (code != 0) say(name + ": the table does not open: " + why + "; not repairable");
      return code;
    }
    case Verdict::Unreadable:
      say(name + ": the header is not that of a table file");
      return zef_err::kBadFile;
    case Verdict::WrongPassword:
      say(name + ": wrong password");
      return zef_err::kWrongPassword;
    case Verdict::BadSize: {
      // Too short means that slot bytes are gone, and nothing left here could supply them.
      if (state.size < state.expected) {
        say(name + ": the file is " + std::to_string(state.size) + " bytes, shorter than the " +
            std::to_string(state.expected) + " its header gives; not repairable");
        return zef_err::kBadContent;
      }
      if (state.size == state.expected) {  // N slots of length 0
        say(name + ": the header gives " + std::to_string(state.header->getRecordsAllocated()) +
            " slots of length 0; not repairable");
        return zef_err::kBadContent;
      }
      // A result of -1 falls through to the hash case. By then mendTail has examined the cut table
      // again, so state describes it as it now is.
      const long tail = mendTail(table, state);
      if (tail >= 0) return tail;
      [[fallthrough]];
    }
    case Verdict::BadHash:
      // Checked before a new hash is made: the mismatch is the sign of damage, and a hash computed
      // over a damaged slot would hide it.
      if (!slotsSound(table, *state.header)) {
        say(name + ": the database hash does not match and some slots are damaged; not repaired");
        return zef_err::kBadContent;
      }
      {
        std::string why;
        ZEFString image;
        table.setPosition(0);
        table.read(image, table.getSize());
        StringDBBinaryFile candidate(&image, ZEFDBConnectInfo::ReadWrite);
        // The hash is computed from the image and set in state.header. The same header object is
        // written to the table further down, so the table receives exactly what was tried here.
        state.header->setPasswordDatabaseHash(candidate, password_);
        state.header->persist(candidate);
        if (!opens(image, &why)) {
          say(name + ": with its database hash recomputed the table would not open: " + why + "; not repaired");
          return zef_err::kBadContent;
        }
      }
      say(name + ": " + would + "recomputed the database hash after an interrupted in-place write");
      // Only the header is written; the slots stay as slotsSound found them.
      state.header->persist(table);
      table.sync();
      return examine(table, state) == Verdict::Sound ? 0 : zef_err::kBadContent;
  }
  return zef_err::kBadContent;
}

extern "C" __attribute__((visibility("default"))) long zefdbfl_repairWithNewPassword(
    const char* tableFile, const ZEFPasswordEncryptor* password, const ZEFPasswordEncryptor* newPassword, int flags,
    ZEFDBRepairReport report, void* context) {
  // Refused before either pointer is used. A null newPassword is allowed and leaves a single
  // password to try.
  if (tableFile == nullptr || password == nullptr) return zef_err::kInvalidArgument;
  FileDBRecovery recovery(ZEFString(tableFile), *password, (flags & kZEFDBRepairCheckOnly) != 0,
                          [report, context](const std::string& line) {
                            // The text belongs to a string that need not outlive the call, so a
                            // receiver that wants to keep it must copy it.
                            if (report != nullptr) report(context, line.c_str());
                          });
  if (newPassword != nullptr) recovery.setSecondPassword(*newPassword);
  return recovery.run();
}

// The form with one password: no second one is set, so a refused password ends the repair.
extern "C" __attribute__((visibility("default"))) long zefdbfl_repair(const char* tableFile,
                                                                      const ZEFPasswordEncryptor* password, int flags,
                                                                      ZEFDBRepairReport report, void* context) {
  if (tableFile == nullptr || password == nullptr) return zef_err::kInvalidArgument;
  FileDBRecovery recovery(ZEFString(tableFile), *password, (flags & kZEFDBRepairCheckOnly) != 0,
                          [report, context](const std::string& line) {
                            if (report != nullptr) report(context, line.c_str());
                          });
  return recovery.run();
}
