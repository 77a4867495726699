#include "filedbrecovery.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "filedbbatch.h"
#include "filedbbinaryfile.h"
#include "filedbbuffer.h"
#include "filedbcrlrecordfields.h"
#include "filedbheader.h"
#include "filedbkeypairrecordfields.h"
#include "filedbkeyrecordfields.h"
#include "filedbstorage.h"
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
  return type.getLength() == 8 && std::memcmp(type.getData(), name, 8) == 0;
}

// Whether a slot's stored keys are those its record gives.
bool agrees(const FileDBKeyRecordFields& a, const FileDBKeyRecordFields& b) {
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

long FileDBRecovery::run() noexcept {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "run");
  try {
    const long result = repair();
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
    if (e.getError() != zef_err::kWrongPassword) throw;
    return Verdict::WrongPassword;
  }
  out.size = f.getSize();
  const uint64_t L = h.getFixedRecordLength();
  const uint64_t N = h.getRecordsAllocated();
  out.expected = h.getSize() + N * L;
  if (out.size != out.expected || (N != 0 && L == 0)) return Verdict::BadSize;
  try {
    h.validatePasswordDatabaseHash(f, password_);
  } catch (const ZEFDBException& e) {
    if (e.getError() != zef_err::kBadContent) throw;
    return Verdict::BadHash;
  }
  return Verdict::Sound;
}

bool FileDBRecovery::slotsSound(FileDBBinaryFile& f, const FileDBHeader& h) {
  const uint32_t L = h.getFixedRecordLength();
  const uint32_t N = h.getRecordsAllocated();
  const uint64_t H = h.getSize();
  const ZEFBuffer type = h.getFileType();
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
    bool ok = false;
    try {
      if (flag != 1 && flag != 2) {
        ok = false;
      } else if (fileTypeIs(type, "X509KEY")) {
        ok = slotAgrees<ZEFASNKeyRecord, FileDBKeyRecordFields>(factory_, slot);
      } else if (fileTypeIs(type, "X509KYP")) {
        ok = slotAgrees<ZEFASNKeyPairRecord, FileDBKeyPairRecordFields>(factory_, slot);
      } else if (fileTypeIs(type, "X509CRL")) {
        ok = slotAgrees<ZEFASNCRLRecord, FileDBCRLRecordFields>(factory_, slot);
      } else {
        say(tableFile_.str() + ": unknown table type; slots not checked");
        return false;
      }
    } catch (const ZEFException& e) {
      e.trace();
      ok = false;
    }
    if (!ok) {
      say(tableFile_.str() + ": slot " + std::to_string(i) + " at offset " + offsetText(position) +
          " is damaged (it does not decode, or its keys disagree with its record)");
      sound = false;
    }
  }
  return sound;
}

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

FileDBRecovery::Verdict FileDBRecovery::restoreUpdate(const ZEFString& journalName, FileDBBinaryFile& table) {
  std::string journal;
  {
    FileDBBinaryFile f(journalName, ZEFDBConnectInfo::ReadOnly);
    const uint64_t size = f.getSize();
    if (size < 16 || size > table.getSize() + 16) return Verdict::Unreadable;
    ZEFString bytes;
    f.read(bytes, size);
    journal = bytes.str();
  }
  const auto* p = reinterpret_cast<const uint8_t*>(journal.data());
  uint64_t position = 0;
  for (int i = 0; i < 8; ++i) position = position << 8 | p[i];
  uint32_t H = 0, L = 0;
  for (int i = 8; i < 12; ++i) H = H << 8 | p[i];
  for (int i = 12; i < 16; ++i) L = L << 8 | p[i];
  const uint64_t tableSize = table.getSize();
  if (journal.size() != 16 + uint64_t(H) + L || position < H || position + L > tableSize) return Verdict::Unreadable;

  // The table with the old header and slot put back, in memory: restored
  // only when that image opens (so a stale journal never undoes later
  // commits).
  ZEFString image;
  table.setPosition(0);
  table.read(image, tableSize);
  std::memcpy(image.data(), journal.data() + 16, H);
  std::memcpy(image.data() + position, journal.data() + 16 + H, L);
  {
    StringDBBinaryFile candidate(&image, ZEFDBConnectInfo::ReadOnly);
    Examined state;
    const Verdict v = examine(candidate, state);
    if (v != Verdict::Sound) return v;
  }
  if (checkOnly_) return Verdict::Sound;
  table.setPosition(position);
  uint64_t n = L;
  table.write(journal.data() + 16 + H, n);
  table.setPosition(0);
  n = H;
  table.write(journal.data() + 16, n);
  table.sync();
  return Verdict::Sound;
}

long FileDBRecovery::repair() {
  ZEFTraceScope t(zef_trace::kComponentDB, kSourcePath, __LINE__, "repair");
  const std::string name = tableFile_.str();
  const char* would = checkOnly_ ? "would be " : "";
  FileDBBinaryFile table(tableFile_, checkOnly_ ? ZEFDBConnectInfo::ReadOnly : ZEFDBConnectInfo::ReadWrite);
  const bool putBack = filedb_batch::recover(tableFile_, table, checkOnly_, [this](const std::string& l) { say(l); });
  if (putBack && checkOnly_) return zef_err::kBadContent;
  Examined state;
  Verdict verdict = examine(table, state);

  const ZEFString journal = tableFile_ + FileDBStorage::kUpdateSuffix;
  if (FileDBBinaryFile::exists(journal)) {
    const Verdict mended = verdict == Verdict::Sound ? Verdict::Unreadable : restoreUpdate(journal, table);
    const bool restored = mended == Verdict::Sound;
    if (mended == Verdict::WrongPassword) {
      // Not this password's to judge: the journal stays for a repair with
      // the right one.
      say(name + ": wrong password; the journal of an interrupted update is kept (" + journal.str() + ")");
      return zef_err::kWrongPassword;
    }
    if (restored) {
      say(name + ": " + would + "put back the record of an interrupted update from its journal");
      if (checkOnly_) return zef_err::kBadContent;
    } else {
      say(name + ": " + (checkOnly_ ? "would remove " : "removed ") + "the journal of an update that " +
          (verdict == Verdict::Sound ? "completed or never began" : "cannot mend this table") + " (" +
          journal.str() + ")");
    }
    if (!checkOnly_) {
      FileDBBinaryFile::remove(journal);
      if (restored) verdict = examine(table, state);
    }
  }

  const ZEFString kept = tableFile_ + FileDBStorage::kRewriteSuffix;
  if (FileDBBinaryFile::exists(kept)) {
    Examined copyState;
    Verdict copyVerdict;
    {
      FileDBBinaryFile copy(kept, ZEFDBConnectInfo::ReadOnly);
      copyVerdict = examine(copy, copyState);
      if (verdict != Verdict::Sound && copyVerdict == Verdict::Sound) {
        say(name + ": " + would + "restored from the complete copy of an interrupted rewrite");
        if (checkOnly_) return zef_err::kBadContent;
        restoreFrom(copy, table);
      }
    }
    if (verdict == Verdict::WrongPassword && copyVerdict == Verdict::WrongPassword) {
      say(name + ": wrong password");
      return zef_err::kWrongPassword;
    }
    if (verdict == Verdict::Sound || copyVerdict != Verdict::Sound) {
      say(name + ": " + (checkOnly_ ? "would remove " : "removed ") +
          (verdict == Verdict::Sound ? "a stale" : "an incomplete") + " copy of an interrupted rewrite (" +
          kept.str() + ")");
    }
    if (!checkOnly_) {
      FileDBBinaryFile::remove(kept);
      if (copyVerdict == Verdict::Sound && verdict != Verdict::Sound) verdict = examine(table, state);
    }
  }

  if (leftoversOnly_) return verdict == Verdict::Sound ? 0 : zef_err::kBadContent;
  switch (verdict) {
    case Verdict::Sound:
      return 0;
    case Verdict::Unreadable:
      say(name + ": the header is not that of a table file");
      return zef_err::kBadFile;
    case Verdict::WrongPassword:
      say(name + ": wrong password");
      return zef_err::kWrongPassword;
    case Verdict::BadSize:
      if (state.size < state.expected) {
        say(name + ": the file is " + std::to_string(state.size) + " bytes, shorter than the " +
            std::to_string(state.expected) + " its header gives; not repairable");
        return zef_err::kBadContent;
      }
      say(name + ": " + (checkOnly_ ? "would drop " : "dropped ") + std::to_string(state.size - state.expected) +
          " bytes of a partly appended slot at offset " + offsetText(state.expected));
      if (checkOnly_) return zef_err::kBadContent;
      table.setSize(state.expected);
      table.sync();
      verdict = examine(table, state);
      if (verdict == Verdict::Sound) return 0;
      if (verdict != Verdict::BadHash) return zef_err::kBadContent;
      [[fallthrough]];
    case Verdict::BadHash:
      if (!slotsSound(table, *state.header)) {
        say(name + ": the database hash does not match and some slots are damaged; not repaired");
        return zef_err::kBadContent;
      }
      say(name + ": " + would + "recomputed the database hash after an interrupted in-place write");
      if (checkOnly_) return zef_err::kBadContent;
      state.header->setPasswordDatabaseHash(table, password_);
      state.header->persist(table);
      table.sync();
      return examine(table, state) == Verdict::Sound ? 0 : zef_err::kBadContent;
  }
  return zef_err::kBadContent;
}

extern "C" __attribute__((visibility("default"))) long zefdbfl_repairWithNewPassword(
    const char* tableFile, const ZEFPasswordEncryptor* password, const ZEFPasswordEncryptor* newPassword, int flags,
    ZEFDBRepairReport report, void* context) {
  if (tableFile == nullptr || password == nullptr) return zef_err::kInvalidArgument;
  FileDBRecovery recovery(ZEFString(tableFile), *password, (flags & kZEFDBRepairCheckOnly) != 0,
                          [report, context](const std::string& line) {
                            if (report != nullptr) report(context, line.c_str());
                          });
  if (newPassword != nullptr) recovery.setSecondPassword(*newPassword);
  return recovery.run();
}

extern "C" __attribute__((visibility("default"))) long zefdbfl_repair(const char* tableFile,
                                                                       const ZEFPasswordEncryptor* password,
                                                                       int flags, ZEFDBRepairReport report,
                                                                       void* context) {
  if (tableFile == nullptr || password == nullptr) return zef_err::kInvalidArgument;
  FileDBRecovery recovery(ZEFString(tableFile), *password, (flags & kZEFDBRepairCheckOnly) != 0,
                          [report, context](const std::string& line) {
                            if (report != nullptr) report(context, line.c_str());
                          });
  return recovery.run();
}
