// The database hash computed from slots held in memory, with what it keeps
// between commits (per-slot digests, saved digest states), against the
// header's own computation over the same bytes in a file: equal after every
// kind of change a table goes through.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "filedbdatabasehash.h"
#include "filedbheaderv3.h"
#include "filedbheaderv4.h"
#include "filedbheaderv6.h"
#include "stringdbbinaryfile.h"

namespace {

std::unique_ptr<FileDBHeader> newHeader(int version) {
  const ZEFAlgorithmFactory& f = ZEFAlgorithmFactory::getDefault();
  if (version == 3) return std::make_unique<FileDBHeaderV3>(f);
  if (version == 4) return std::make_unique<FileDBHeaderV4>(f);
  return std::make_unique<FileDBHeaderV6>(f);
}

// A table of N slots of L bytes, in memory, and its header.
struct Table {
  Table(int version, uint32_t L, uint32_t N, const ZEFPasswordEncryptor& pw)
      : header(newHeader(version)), length(L), password(pw) {
    header->setFixedRecordLength(L);
    header->setPasswordHeaderHash(password);
    header->setPasswordDatabaseHash(empty, password);  // sets the version-6 hash length
    for (uint32_t i = 0; i < N; ++i) append(static_cast<uint8_t>(i * 7 + 1));
  }

  void append(uint8_t fill) {
    slots.resize(slots.size() + length, fill);
    slots[slots.size() - length] = 0;  // a slot's flag starts with a zero byte
    header->setRecordsAllocated(static_cast<uint32_t>(slots.size() / length));
  }
  uint32_t count() const { return static_cast<uint32_t>(slots.size() / length); }

  // What the header computes over the file holding these bytes.
  ZEFBuffer fromFile(const std::vector<uint8_t>& bytes, uint32_t n) {
    header->setRecordsAllocated(n);
    std::string bytesOfFile(header->getSize(), '\0');
    bytesOfFile.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    ZEFString image(bytesOfFile);
    StringDBBinaryFile file(&image, 0);
    ZEFBuffer h = header->computePasswordDatabaseHash(file, password);
    header->setRecordsAllocated(count());
    return h;
  }

  std::unique_ptr<FileDBHeader> header;
  uint32_t length;
  ZEFPasswordEncryptor password;
  std::vector<uint8_t> slots;
  ZEFString emptyImage;
  StringDBBinaryFile empty{&emptyImage, 1};
};

std::string hex(const ZEFBuffer& b) { return b.toHex(); }

class DatabaseHash : public ::testing::TestWithParam<int> {};

INSTANTIATE_TEST_SUITE_P(Versions, DatabaseHash, ::testing::Values(3, 4, 6),
                         [](const ::testing::TestParamInfo<int>& i) { return "V" + std::to_string(i.param); });

TEST_P(DatabaseHash, EqualsTheFullComputationAfterEveryKindOfChange) {
  // Small slots, so that saved states fall every few slots and the changes
  // below land before, on and after them.
  const uint32_t L = 40000;
  const uint32_t perCheckpoint = static_cast<uint32_t>(FileDBDatabaseHash::kCheckpointBytes / L);
  ASSERT_GE(perCheckpoint, 2u);
  Table t(GetParam(), L, 3 * perCheckpoint + 1, ZEFPasswordEncryptor("pass", 4));
  FileDBDatabaseHash hash(ZEFAlgorithmFactory::getDefault(), GetParam());

  auto rewrite = [&](uint32_t i, uint8_t fill) {
    std::memset(t.slots.data() + uint64_t(i) * L + 4, fill, L - 4);
    hash.slotChanged(i);
  };
  struct Step {
    const char* what;
    std::function<void()> change;
  } steps[] = {
      {"first computation", [] {}},
      {"nothing changed", [] {}},
      {"last slot", [&] { rewrite(t.count() - 1, 0xA1); }},
      {"first slot", [&] { rewrite(0, 0xA2); }},
      {"slot on a checkpoint", [&] { rewrite(perCheckpoint, 0xA3); }},
      {"slot just before a checkpoint", [&] { rewrite(2 * perCheckpoint - 1, 0xA4); }},
      {"two slots, the later marked first",
       [&] {
         rewrite(3 * perCheckpoint, 0xA5);
         rewrite(1, 0xA6);
       }},
      {"same slot twice",
       [&] {
         rewrite(2, 0xA7);
         rewrite(2, 0xA8);
       }},
      {"bytes rewritten unchanged", [&] { rewrite(2, 0xA8); }},
      {"new salt", [&] { t.header->setPasswordHeaderHash(t.password); }},
      {"appended slot",
       [&] {
         t.append(0xB1);
         hash.slotChanged(t.count() - 1);
         t.header->setPasswordHeaderHash(t.password);
       }},
      {"appended on a checkpoint",
       [&] {
         while (t.count() % perCheckpoint != 0) {
           t.append(0xB2);
           hash.slotChanged(t.count() - 1);
         }
         t.header->setPasswordHeaderHash(t.password);
       }},
      {"slot after the append", [&] { rewrite(t.count() - 1, 0xB3); }},
      {"new password",
       [&] {
         t.password = ZEFPasswordEncryptor("other", 5);
         t.header->setPasswordHeaderHash(t.password);
       }},
      {"forgotten",
       [&] {
         hash.forget();
         rewrite(5, 0xC1);
       }},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.change();
    const std::vector<uint8_t> prefix = FileDBDatabaseHash::prefixOf(*t.header);
    EXPECT_EQ(hex(hash.compute(prefix, t.slots.data(), t.count(), L, t.password)), hex(t.fromFile(t.slots, t.count())));
  }
}

TEST_P(DatabaseHash, SelectedSlotsHashAsTheCompactedTableWould) {
  const uint32_t L = 1000;
  Table t(GetParam(), L, 9, ZEFPasswordEncryptor("pw", 2));
  FileDBDatabaseHash hash(ZEFAlgorithmFactory::getDefault(), GetParam());
  const std::vector<uint8_t> prefix = FileDBDatabaseHash::prefixOf(*t.header);
  hash.compute(prefix, t.slots.data(), t.count(), L, t.password);  // kept digests in place (version 3)
  struct Case {
    const char* what;
    std::vector<uint32_t> kept;
  } cases[] = {{"none", {}}, {"all", {0, 1, 2, 3, 4, 5, 6, 7, 8}}, {"gaps", {0, 2, 3, 8}}, {"one", {4}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> compacted;
    for (uint32_t i : c.kept)
      compacted.insert(compacted.end(), t.slots.begin() + ptrdiff_t{i} * L, t.slots.begin() + ptrdiff_t{i + 1} * L);
    t.header->setRecordsAllocated(static_cast<uint32_t>(c.kept.size()));
    const std::vector<uint8_t> p = FileDBDatabaseHash::prefixOf(*t.header);
    t.header->setRecordsAllocated(t.count());
    EXPECT_EQ(hex(hash.computeSelected(p, t.slots.data(), t.count(), L, c.kept, t.password)),
              hex(t.fromFile(compacted, static_cast<uint32_t>(c.kept.size()))));
  }
}

}  // namespace

namespace {

// Enough slots for version 3 to share them out among threads.
TEST_P(DatabaseHash, ManySlotsEqualTheFullComputation) {
  const uint32_t L = 64;
  Table t(GetParam(), L, 1500, ZEFPasswordEncryptor("many", 4));
  FileDBDatabaseHash hash(ZEFAlgorithmFactory::getDefault(), GetParam());
  const std::vector<uint8_t> prefix = FileDBDatabaseHash::prefixOf(*t.header);
  EXPECT_EQ(hex(hash.compute(prefix, t.slots.data(), t.count(), L, t.password)), hex(t.fromFile(t.slots, t.count())));
  t.slots[700 * L + 9] ^= 1;
  hash.slotChanged(700);
  EXPECT_EQ(hex(hash.compute(prefix, t.slots.data(), t.count(), L, t.password)), hex(t.fromFile(t.slots, t.count())));
}

}  // namespace

namespace {

// Slots of a damaged or crafted header: empty ones (an odd count adds
// MD5(password) in version 3, none feeds the keyed digest) and ones too short
// to be records; nothing is kept per slot for them.
TEST_P(DatabaseHash, EmptyAndShortSlotsEqualTheFullComputation) {
  struct Case {
    uint32_t length, slots;
  } cases[] = {{0, 3}, {0, 4}, {8, 5}, {1, 300}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " x " + std::to_string(c.slots));
    Table t(GetParam(), c.length, 0, ZEFPasswordEncryptor("short", 5));
    t.slots.assign(uint64_t(c.length) * c.slots, 0x5A);
    t.header->setRecordsAllocated(c.slots);
    FileDBDatabaseHash hash(ZEFAlgorithmFactory::getDefault(), GetParam());
    const std::vector<uint8_t> prefix = FileDBDatabaseHash::prefixOf(*t.header);
    const ZEFBuffer computed = hash.compute(prefix, t.slots.data(), c.slots, c.length, t.password);
    std::string image(t.header->getSize(), '\0');
    image.append(reinterpret_cast<const char*>(t.slots.data()), t.slots.size());
    ZEFString fileBytes(image);
    StringDBBinaryFile file(&fileBytes, 0);
    EXPECT_EQ(hex(computed), hex(t.header->computePasswordDatabaseHash(file, t.password)));
  }
}

}  // namespace
