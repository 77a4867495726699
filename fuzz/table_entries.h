// Entry functions of the table fuzz targets, shared by the libFuzzer programs
// (table_target.cpp) and by the corpus replay of the hardening tests.
//
// A table input is the image of one table file. Arbitrary bytes almost never
// carry the two password hashes of a known password, so before opening, the
// entry re-seals the image: when bytes 0..2 name a header version, the slot
// count is made to agree with the image size (the image is cut to whole
// slots) and both hashes are computed with a fixed password and written into
// the header. Version recognition, the header checks, the decoding of every
// slot and the building of the indexes then run on the fuzzer's bytes,
// followed by lookups, a walk, a delete (which makes the last disconnect
// compact the image) and an insert of a fixed record.
//
// The key table goes through a FileDBManager over a STRING image, the
// key-pair and CRL tables through their storages' connectFile with a STRING
// description (a manager makes those two images new at every connect).
//
// The record-fields entries decode one slot from the bytes and check that an
// accepted slot encodes back to the bytes it was read from.
//
// Refusals are ZEFExceptions; anything else escaping, a crash or a broken
// invariant is a finding. The corpora live in fuzz/table-corpus/<target>/
// (fuzz/corpus/ belongs to the DER targets); the records inserted are the
// record seeds of fuzz/corpus/.
#ifndef ZEF_FUZZ_TABLE_ENTRIES_H
#define ZEF_FUZZ_TABLE_ENTRIES_H

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "filedbbuffer.h"
#include "filedbcrlrecordfields.h"
#include "filedbcrlstorage.h"
#include "filedbheaderv3.h"
#include "filedbheaderv4.h"
#include "filedbheaderv6.h"
#include "filedbiterator.h"
#include "filedbkeptcopy.h"
#include "filedbkeypairrecordfields.h"
#include "filedbkeypairstorage.h"
#include "filedbkeyrecordfields.h"
#include "filedbkeystorage.h"
#include "filedbmanager.h"
#include "filedbrecovery.h"
#include "stringdbbinaryfile.h"
#include "zef/zefasn.h"
#include "zef/zefconnectinfo.h"
#include "zef/zefexception.h"
#include "zef/zefpassword.h"

#ifndef ZEF_FUZZ_SEED_DIR
#error "ZEF_FUZZ_SEED_DIR must name fuzz/corpus"
#endif
#ifndef ZEF_FUZZ_TABLE_CORPUS_DIR
#error "ZEF_FUZZ_TABLE_CORPUS_DIR must name fuzz/table-corpus"
#endif

namespace zeftablefuzz {

inline void require(bool ok, const char* what) {
  if (!ok) {
    (void)std::fprintf(stderr, "table fuzz invariant broken: %s\n", what);
    std::abort();
  }
}

inline const ZEFPasswordEncryptor& password() {
  static const ZEFPasswordEncryptor p(ZEFString("fuzz password"));
  return p;
}

inline uint32_t getBE32(const std::string& s, size_t at) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data() + at);
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

inline void putBE32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

inline std::unique_ptr<FileDBHeader> headerOf(int version, FileDBBinaryFile& f) {
  const ZEFAlgorithmFactory& factory = ZEFAlgorithmFactory::getDefault();
  f.setPosition(0);
  if (version == 3) return std::unique_ptr<FileDBHeader>(new FileDBHeaderV3(factory, f));
  if (version == 4) return std::unique_ptr<FileDBHeader>(new FileDBHeaderV4(factory, f));
  return std::unique_ptr<FileDBHeader>(new FileDBHeaderV6(factory, f));
}

// Makes the image's geometry and both hashes those of a table sealed with
// password() (with headerOnly, only the header hash: the geometry and the
// database hash stay as they are); leaves images of no known version as
// they are.
inline void seal(ZEFString& image, bool headerOnly = false) {
  if (image.size() < 3 || static_cast<uint8_t>(image.data()[0]) != FileDBHeader::kMagic0 ||
      static_cast<uint8_t>(image.data()[1]) != FileDBHeader::kMagic1) {
    return;
  }
  const int version = static_cast<uint8_t>(image.data()[2]);
  size_t headerSize = 0, hashSize = 0;
  switch (version) {
    // Header and hash sizes by version, one line each.
    // clang-format off
    case 3: headerSize = 80; hashSize = 16; break;
    case 4: headerSize = 88; hashSize = 20; break;
    case 6: headerSize = 144; hashSize = 48; break;
    default: return;
  }
  // clang-format on
  if (image.size() < headerSize) return;
  std::string bytes = image.str();
  const uint32_t length = getBE32(bytes, FileDBHeader::kRecordLengthOffset);
  const uint32_t slots = getBE32(bytes, FileDBHeader::kRecordsAllocatedOffset);
  if (!headerOnly && length != 0 && headerSize + uint64_t(slots) * length != bytes.size()) {
    const uint64_t whole = (bytes.size() - headerSize) / length;
    putBE32(bytes, FileDBHeader::kRecordsAllocatedOffset, static_cast<uint32_t>(whole));
    bytes.resize(headerSize + whole * length);
  }
  image = ZEFString(bytes);
  try {
    StringDBBinaryFile f(&image, ZEFDBConnectInfo::ReadWrite);
    const ZEFBuffer headerHash = headerOf(version, f)->computePasswordHeaderHash(password());
    require(headerHash.getLength() == hashSize, "header hash of unexpected length");
    std::memcpy(image.data() + 48, headerHash.getData(), hashSize);
    if (headerOnly) return;
    const ZEFBuffer databaseHash = headerOf(version, f)->computePasswordDatabaseHash(f, password());
    require(databaseHash.getLength() == hashSize, "database hash of unexpected length");
    std::memcpy(image.data() + 48 + hashSize, databaseHash.getData(), hashSize);
  } catch (const ZEFException&) {
    // A header the hashes cannot be computed over stays as it is.
  }
}

// The records inserted into opened tables: read once from the seed corpus.
inline const std::string& seedRecord(const char* target, const char* name) {
  static std::map<std::string, std::string> cache;
  const std::string path = std::string(ZEF_FUZZ_SEED_DIR) + "/" + target + "/" + name;
  std::string& bytes = cache[path];
  if (bytes.empty()) {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    require(!bytes.empty(), "the seed record to insert is missing");
  }
  return bytes;
}

template <class Record>
Record decodeSeed(const char* target, const char* name) {
  const std::string& der = seedRecord(target, name);
  Record r;
  ZEFASNUtility::setDEREncoding(r, reinterpret_cast<const uint8_t*>(der.data()), der.size());
  return r;
}

// Each call runs on its own, caught, so that a refusal of one does not hide
// the others.
template <class F>
bool attempt(F&& f) {
  try {
    f();
    return true;
  } catch (const ZEFException&) {
    return false;
  }
}

// An insert writes a whole slot of the table's record length; a crafted
// header may ask for gigabytes, which the insert would rightly allocate and
// write. The targets insert only into tables of sane record lengths.
inline bool insertable(const ZEFString& image) {
  return image.size() >= 24 && getBE32(image.str(), FileDBHeader::kRecordLengthOffset) <= (1u << 20);
}

inline void runKeyTable(const uint8_t* data, size_t size) {
  ZEFString image(reinterpret_cast<const char*>(data), size);
  seal(image);
  const bool insert = insertable(image);
  ZEFDBConnectInfo::STRING d(ZEFConstString("fuzz"), image, password(), ZEFDBConnectInfo::OpenV3,
                             ZEFDBConnectInfo::ReadWrite);
  std::unique_ptr<FileDBManager> m;
  if (!attempt([&] { m.reset(new FileDBManager(d)); })) return;

  std::string firstLabel;
  attempt([&] {
    std::unique_ptr<ZEFDBIterator> it(m->getKeyIterator());
    int walked = 0;
    while (walked < 64) {
      std::unique_ptr<ZEFASNKeyRecord> r(m->getKeyNextRecord(*it));
      if (!r) break;
      if (walked++ == 0) firstLabel = r->getLabel().getValue().str();
    }
  });
  attempt(
      [&] { std::unique_ptr<ZEFASNKeyRecordContainer> all(m->getKeyByIndex(MultiIndexKind{0}, ZEFASNInteger(0))); });
  attempt([&] { std::unique_ptr<ZEFASNKeyRecord> r(m->getKeyByIndex(UniqueIndexKind{0}, ZEFASNInteger(1))); });
  attempt([&] {
    const ZEFASNLabelString label{ZEFString(firstLabel)};
    std::unique_ptr<ZEFASNKeyRecord> r(m->getKeyByIndex(UniqueIndexKind{1}, label));
    if (r) require(r->getLabel().getValue().str() == firstLabel, "label lookup returned another label");
  });
  attempt([&] { (void)m->getKeyCountByIndex(MultiIndexKind{0}, ZEFASNInteger(0)); });
  if (!firstLabel.empty()) {
    attempt([&] { (void)m->deleteKeyByIndex(UniqueIndexKind{1}, ZEFASNLabelString(ZEFString(firstLabel))); });
  }
  if (insert)
    attempt([&] {
      ZEFASNKeyRecord r = decodeSeed<ZEFASNKeyRecord>("keyrecord", "with-key");
      r.setLabel(ZEFASNLabelString(ZEFString("fuzz inserted")));
      m->insertKey(r);
      std::unique_ptr<ZEFASNKeyRecord> back(m->getKeyByIndex(UniqueIndexKind{1}, r.getLabel()));
      require(back != nullptr, "inserted key not found by its label");
      require(back->getDER() == r.getDER(), "inserted key reads back differently");
    });
  m.reset();  // the last disconnect compacts the image when a record was deleted
}

// The key-pair and CRL tables, through their storages.
template <class Storage, class Record, class Container>
void runStorageTable(const uint8_t* data, size_t size, const char* seedTarget, const char* seedName) {
  ZEFString image(reinterpret_cast<const char*>(data), size);
  seal(image);
  const bool insert = insertable(image);
  ZEFDBConnectInfo::STRING d(ZEFConstString("fuzz"), image, password(), ZEFDBConnectInfo::OpenV3,
                             ZEFDBConnectInfo::ReadWrite);
  Storage* s = nullptr;
  if (!attempt([&] { s = Storage::connectFile(d, ZEFString()); })) return;

  std::string firstLabel;
  attempt([&] {
    std::unique_ptr<Container> all(s->getRecordByIndex(MultiIndexKind{0}, ZEFASNInteger(0)));
    if (!all->empty()) firstLabel = (*all)[0].getLabel().getValue().str();
  });
  attempt([&] {
    FileDBIterator it(Storage::getClassName());
    for (int walked = 0; walked < 64; ++walked) {
      std::unique_ptr<Record> r(s->getRecordAt(it));
      if (!r) break;
      ++it.slotNumber;
    }
  });
  attempt([&] { std::unique_ptr<Record> r(s->getRecordByIndex(UniqueIndexKind{0}, ZEFASNInteger(1))); });
  attempt([&] { (void)s->getRecordCountByIndex(UniqueIndexKind{1}, ZEFASNLabelString(ZEFString(firstLabel))); });
  if (!firstLabel.empty()) {
    attempt([&] { (void)s->deleteRecordByIndex(UniqueIndexKind{1}, ZEFASNLabelString(ZEFString(firstLabel))); });
  }
  if (insert)
    attempt([&] {
      Record r = decodeSeed<Record>(seedTarget, seedName);
      r.setLabel(ZEFASNLabelString(ZEFString("fuzz inserted")));
      s->insertRecord(r);
      std::unique_ptr<Record> back(s->getRecordByIndex(UniqueIndexKind{1}, r.getLabel()));
      require(back != nullptr, "inserted record not found by its label");
      require(back->getDER() == r.getDER(), "inserted record reads back differently");
    });
  Storage::disconnect(s, false);
}

inline void runKeyPairTable(const uint8_t* data, size_t size) {
  runStorageTable<FileDBKeyPairStorage, ZEFASNKeyPairRecord, ZEFASNKeyPairRecordContainer>(data, size, "keypairrecord",
                                                                                           "pending");
}

inline void runCRLTable(const uint8_t* data, size_t size) {
  runStorageTable<FileDBCRLStorage, ZEFASNCRLRecord, ZEFASNCRLRecordContainer>(data, size, "crlrecord", "crl");
}

// One slot decoded from the bytes (a buffer of their size); accepted fields
// encode back to the bytes they were read from, and the record they carry
// decodes or is refused.
template <class Fields, class Record>
void runFields(const uint8_t* data, size_t size) {
  if (size == 0 || size > 1u << 20) return;
  FileDBBuffer slot(static_cast<uint32_t>(size));
  std::unique_ptr<Fields> fields;
  try {
    slot.put(data, size);
    slot.setPosition(0);
    fields.reset(new Fields(slot));
  } catch (const ZEFException&) {
    return;
  }
  const uint64_t used = slot.getPosition();
  require(fields->getSize() == used, "encoded size differs from the bytes decoded");
  FileDBBuffer again(static_cast<uint32_t>(size));
  require(fields->toBuffer(again) == used, "encoding writes another size");
  require(std::memcmp(again.getData(), data, used) == 0, "fields encode to other bytes");
  try {
    Record record;
    ZEFASNUtility::setDEREncoding(record, fields->encoding);
    std::ostringstream out;
    record.dump(out);
  } catch (const ZEFException&) {
    // The encoding inside need not be a record.
  }
}

// The repair entry over a table file and the leftovers beside it, written to
// a scratch directory (removed at exit). The input is
//   flags (1 byte), table length T (4, big-endian), journal length J (4),
//   then T table bytes, J journal bytes ("<table>.update") and the rest as
//   the kept copy of a rewrite ("<table>.rewrite");
// lengths longer than what is left are cut. Flags: 1 seal the table (as the
// table targets do); 2 seal only its header hash, so that the password is
// proved and the size and database hash checks are reached; 4 seal the header
// that the journal keeps as the table with the journal's slot put back would
// need it; 8 no journal file; 16 no kept copy; 32 seal the kept copy.
// Check-only runs first and must change no file and give the result that
// the repair then gives; a repair that reports success must leave a table
// that opens.
inline const std::string& scratchDir() {
  static std::string dir;
  if (dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/zefrepairfuzz.XXXXXX";
    require(mkdtemp(&pattern[0]) != nullptr, "no scratch directory");
    dir = pattern;
    // Without the hook the empty directory stays behind, and nothing else.
    (void)std::atexit([] { rmdir(dir.c_str()); });
  }
  return dir;
}

inline void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
}

inline std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline uint64_t getBE(const std::string& s, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}

// The header a journal keeps, made to match the table with the journal's
// header and slot put back (when the journal's head fits the table).
inline void sealJournal(std::string& journal, const std::string& table) {
  if (journal.size() < 16) return;
  const uint64_t position = getBE(journal, 0, 8);
  const uint64_t H = getBE(journal, 8, 4), L = getBE(journal, 12, 4);
  if ((H != 80 && H != 88 && H != 144) || journal.size() < 16 + H + L || position < H || position > table.size() ||
      L > table.size() - position) {
    return;
  }
  ZEFString image(table);
  std::memcpy(image.data(), journal.data() + 16, H);
  std::memcpy(image.data() + position, journal.data() + 16 + H, L);
  seal(image);
  if (image.size() >= H) std::memcpy(&journal[16], image.data(), H);
}

inline bool opensAsItsTable(ZEFString& image) {
  if (image.size() < 16) return false;
  ZEFDBConnectInfo::STRING d(ZEFConstString("fuzz"), image, password(), ZEFDBConnectInfo::OpenV3,
                             ZEFDBConnectInfo::ReadOnly);
  const std::string type(image.data() + FileDBHeader::kFileTypeOffset, 8);
  return attempt([&] {
    std::unique_ptr<FileDBStorage> s;
    if (type == std::string("X509KEY\0", 8)) s.reset(FileDBKeyStorage::connectFile(d, ZEFString()));
    if (type == std::string("X509KYP\0", 8)) s.reset(FileDBKeyPairStorage::connectFile(d, ZEFString()));
    if (type == std::string("X509CRL\0", 8)) s.reset(FileDBCRLStorage::connectFile(d, ZEFString()));
    require(s != nullptr, "a repaired table of no known type");
  });
}

inline void runRepair(const uint8_t* data, size_t size) {
  if (size < 9) return;
  const std::string in(reinterpret_cast<const char*>(data), size);
  const unsigned flags = static_cast<uint8_t>(in[0]);
  size_t at = 9;
  const size_t T = std::min<size_t>(getBE(in, 1, 4), size - at);
  ZEFString table(in.substr(at, T));
  at += T;
  const size_t J = std::min<size_t>(getBE(in, 5, 4), size - at);
  std::string journal = in.substr(at, J);
  at += J;
  ZEFString kept(in.substr(at));
  if (flags & 1) seal(table);
  if (flags & 2) seal(table, true);
  if (flags & 4) sealJournal(journal, table.str());
  if (flags & 32) seal(kept);

  const std::string name = scratchDir() + "/t.keydb";
  const std::string journalName = name + FileDBUpdateJournal::kSuffix;
  const std::string keptName = name + FileDBKeptCopy::kSuffix;
  writeBytes(name, table.str());
  if (!(flags & 8)) writeBytes(journalName, journal);
  if (!(flags & 16)) writeBytes(keptName, kept.str());
  auto files = [&] { return readBytes(name) + "|" + readBytes(journalName) + "|" + readBytes(keptName); };
  const std::string before = files();

  FileDBRecovery check(ZEFString(name), password(), true, nullptr);
  const long checked = check.run();
  require(files() == before, "check-only changed a file");
  FileDBRecovery repair(ZEFString(name), password(), false, nullptr);
  const long result = repair.run();
  require(result == checked, "check-only gave another result than the repair");
  // A database code, or the toolkit's code of what refuses a slot's record
  // (579001 malformed DER ...).
  if (result != 0 && (result < 570000 || result >= 580000)) (void)std::fprintf(stderr, "repair returned %ld\n", result);
  require(result == 0 || (result >= 570000 && result < 580000), "repair returned no toolkit code");
  if (result == 0) {
    ZEFString repaired(readBytes(name));
    require(opensAsItsTable(repaired), "a table repaired with success does not open");
  }
  // The scratch files of this run; the repair may have left none of them.
  (void)std::remove(name.c_str());
  (void)std::remove(journalName.c_str());
  (void)std::remove(keptName.c_str());
}

struct Target {
  const char* name;
  void (*run)(const uint8_t*, size_t);
};

// Target names are also the directories of the corpus (fuzz/table-corpus/<name>).
inline const Target* targets(size_t& count) {
  static const Target kTargets[] = {
      {"keytable", runKeyTable},
      {"keypairtable", runKeyPairTable},
      {"crltable", runCRLTable},
      {"keyfields", runFields<FileDBKeyRecordFields, ZEFASNKeyRecord>},
      {"keypairfields", runFields<FileDBKeyPairRecordFields, ZEFASNKeyPairRecord>},
      {"crlfields", runFields<FileDBCRLRecordFields, ZEFASNCRLRecord>},
      {"repair", runRepair},
  };
  count = sizeof kTargets / sizeof kTargets[0];
  return kTargets;
}

inline const Target* findTarget(const char* name) {
  size_t count = 0;
  const Target* t = targets(count);
  for (size_t i = 0; i < count; ++i) {
    if (std::strcmp(t[i].name, name) == 0) return &t[i];
  }
  return nullptr;
}

}  // namespace zeftablefuzz

#endif  // ZEF_FUZZ_TABLE_ENTRIES_H
