// Writes the seed corpora of the table and record-fields targets: table
// images made by the storages themselves (versions 3, 4 and 6; empty, with
// records, with a deleted slot) over the records of the record seeds, and the
// slots of those images. Run from the fuzz build:
//     fuzz_table_seeds <fuzz/table-corpus>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "table_entries.h"

namespace {

std::string corpusDir;

void put(const std::string& target, const std::string& name, const std::string& bytes) {
  const std::string dir = corpusDir + "/" + target;
  mkdir(dir.c_str(), 0755);
  std::ofstream(dir + "/" + name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The encoded part of slot i of an image (up to the first slot's end).
std::string slotOf(const std::string& image, size_t headerSize, size_t i) {
  const uint32_t length = zeftablefuzz::getBE32(image, FileDBHeader::kRecordLengthOffset);
  std::string slot = image.substr(headerSize + i * length, length);
  size_t used = slot.size();
  while (used > 0 && slot[used - 1] == 0) --used;
  return slot.substr(0, used + 8 < slot.size() ? used + 8 : slot.size());
}

size_t headerSizeOf(int version) { return version == 3 ? 80 : version == 4 ? 88 : 144; }

ZEFDBConnectInfo::STRING describe(ZEFString& image, int version) {
  ZEFDBConnectInfo::STRING d(ZEFConstString("seed"), image, zeftablefuzz::password(),
                             version == 3 ? ZEFDBConnectInfo::CreateV3 : ZEFDBConnectInfo::CreateV4,
                             ZEFDBConnectInfo::ReadWrite);
  d.setVersion6Requested(version == 6);
  return d;
}

// Images of one table: an empty one, one per record, and all records with
// the first deleted (taken before the disconnect compacts it).
template <class Storage, class Record>
void tableSeeds(const std::string& target, const std::string& fieldsTarget,
                const std::vector<std::pair<const char*, const char*>>& seeds) {
  for (int version : {3, 4, 6}) {
    const std::string v = "v" + std::to_string(version);
    {
      ZEFString image;
      auto d = describe(image, version);
      Storage::newFile(d, ZEFString());
      put(target, v + "-empty", image.str());
    }
    ZEFString image;
    auto d = describe(image, version);
    Storage::newFile(d, ZEFString());
    Storage* s = Storage::connectFile(d, ZEFString());
    int n = 0;
    for (const auto& seed : seeds) {
      Record r = zeftablefuzz::decodeSeed<Record>(seed.first, seed.second);
      r.setLabel(ZEFASNLabelString(ZEFString("seed " + std::to_string(n++))));
      try {
        s->insertRecord(r);
      } catch (const ZEFException& e) {
        (void)std::fprintf(stderr, "%s: %s/%s not inserted: %s\n", target.c_str(), seed.first, seed.second, e.what());
        --n;
      }
    }
    put(target, v + "-records", image.str());
    for (int i = 0; i < n; ++i)
      put(fieldsTarget, v + "-slot" + std::to_string(i), slotOf(image.str(), headerSizeOf(version), i));
    s->deleteRecordByIndex(UniqueIndexKind{1}, ZEFASNLabelString(ZEFString("seed 0")));
    put(target, v + "-deleted", image.str());
    Storage::disconnect(s, false);
    put(target, v + "-compacted", image.str());
  }
}

// An input of the repair target: flags, the lengths, the three files.
std::string repairInput(unsigned flags, const std::string& table, const std::string& journal, const std::string& kept) {
  std::string in(9, '\0');
  in[0] = static_cast<char>(flags);
  zeftablefuzz::putBE32(in, 1, static_cast<uint32_t>(table.size()));
  zeftablefuzz::putBE32(in, 5, static_cast<uint32_t>(journal.size()));
  return in + table + journal + kept;
}

// What an interrupted change leaves beside a key table, for the repair
// target: a torn update with its journal, a stale journal, a half rewritten
// table with its complete copy, whole slots past the header's count, a
// partly appended slot.
void repairSeeds() {
  constexpr unsigned kNoJournal = 8, kNoCopy = 16;
  for (int version : {3, 4, 6}) {
    const std::string v = "v" + std::to_string(version);
    const size_t H = headerSizeOf(version);
    // One record: the inputs stay below the fuzzer's 12000-byte limit.
    ZEFString image;
    auto d = describe(image, version);
    FileDBKeyStorage::newFile(d, ZEFString());
    const std::string empty = image.str();
    FileDBKeyStorage* s = FileDBKeyStorage::connectFile(d, ZEFString());
    ZEFASNKeyRecord r = zeftablefuzz::decodeSeed<ZEFASNKeyRecord>("keyrecord", "with-key");
    r.setLabel(ZEFASNLabelString(ZEFString("seed 0")));
    s->insertRecord(r);
    FileDBKeyStorage::disconnect(s, false);
    const std::string sound = image.str();
    const uint32_t L = zeftablefuzz::getBE32(sound, FileDBHeader::kRecordLengthOffset);
    const uint64_t position = H;  // slot 0
    std::string journal(16, '\0');
    zeftablefuzz::putBE32(journal, 4, static_cast<uint32_t>(position));
    zeftablefuzz::putBE32(journal, 8, static_cast<uint32_t>(H));
    zeftablefuzz::putBE32(journal, 12, L);
    journal += sound.substr(0, H) + sound.substr(position, L);
    std::string torn = sound;
    for (size_t i = position + 100; i < position + L; ++i) torn[i] = 0x5a;
    std::string half = sound;
    for (size_t i = H; i < H + L; ++i) half[i] = 0;
    put("repair", v + "-torn-update", repairInput(kNoCopy, torn, journal, ""));
    put("repair", v + "-stale-journal", repairInput(kNoCopy, sound, journal, ""));
    put("repair", v + "-half-rewrite", repairInput(kNoJournal, half, "", sound));
    put("repair", v + "-whole-slot-past-count", repairInput(kNoJournal | kNoCopy, empty + sound.substr(H), "", ""));
    put("repair", v + "-partial-slot", repairInput(kNoJournal | kNoCopy, empty + sound.substr(H, 300), "", ""));
    put("repair", v + "-torn-header-hash-only", repairInput(kNoCopy | 2, torn, journal, ""));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    (void)std::fprintf(stderr, "usage: %s <fuzz/table-corpus>\n", argv[0]);
    return 2;
  }
  corpusDir = argv[1];
  try {
    tableSeeds<FileDBKeyStorage, ZEFASNKeyRecord>("keytable", "keyfields",
                                                  {{"keyrecord", "with-key"}, {"keyrecord", "no-key"}});
    tableSeeds<FileDBKeyPairStorage, ZEFASNKeyPairRecord>("keypairtable", "keypairfields",
                                                          {{"keypairrecord", "pending"}});
    tableSeeds<FileDBCRLStorage, ZEFASNCRLRecord>("crltable", "crlfields", {{"crlrecord", "crl"}});
    repairSeeds();
  } catch (const ZEFException& e) {
    (void)std::fprintf(stderr, "seed table not made: %s\n", e.what());
    return 1;
  }
  return 0;
}
