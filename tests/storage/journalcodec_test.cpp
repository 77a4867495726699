// The journal of an update in place, as written and as read back by the
// repair: its bytes on disk, and every way a damaged or crafted journal is
// refused before a byte of it is used.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "filedbjournalcodec.h"
#include "stringdbbinaryfile.h"
#include "zef/zefconnectinfo.h"

namespace {

// A table of a header of 80 bytes and three slots of 100.
constexpr uint64_t kTableSize = 80 + 3 * 100;

std::string head(uint64_t position, uint32_t H, uint32_t L) {
  std::string h;
  for (int i = 7; i >= 0; --i) h += static_cast<char>(position >> (8 * i));
  for (int i = 3; i >= 0; --i) h += static_cast<char>(H >> (8 * i));
  for (int i = 3; i >= 0; --i) h += static_cast<char>(L >> (8 * i));
  return h;
}

struct Decoded {
  bool fits = false;
  std::string why;
  FileDBJournalCodec::Entry entry;
};

Decoded decode(const std::string& bytes, uint64_t tableSize = kTableSize) {
  ZEFString image(bytes);
  StringDBBinaryFile f(&image, ZEFDBConnectInfo::ReadOnly);
  Decoded d;
  d.fits = FileDBJournalCodec::decode(f, tableSize, d.entry, d.why);
  return d;
}

TEST(JournalCodec, WritesTheBytesItReadsBack) {
  for (uint32_t H : {80u, 88u, 144u}) {
    SCOPED_TRACE(H);
    const uint32_t L = 100;
    const uint64_t position = H + 2 * L;  // the last of three slots
    std::vector<uint8_t> header(H), slot(L);
    for (uint32_t i = 0; i < H; ++i) header[i] = static_cast<uint8_t>(i + 1);
    for (uint32_t i = 0; i < L; ++i) slot[i] = static_cast<uint8_t>(0xF0 - i);
    const std::vector<uint8_t> bytes = FileDBJournalCodec::encode(position, header.data(), H, slot.data(), L);

    // On disk: the big-endian head, the old header, the old slot.
    const std::string written(bytes.begin(), bytes.end());
    EXPECT_EQ(written,
              head(position, H, L) + std::string(header.begin(), header.end()) + std::string(slot.begin(), slot.end()));

    const Decoded d = decode(written, H + 3 * L);
    ASSERT_TRUE(d.fits) << d.why;
    EXPECT_EQ(d.entry.position, position);
    EXPECT_EQ(d.entry.headerSize, H);
    EXPECT_EQ(d.entry.recordLength, L);
    EXPECT_EQ(d.entry.bytes.str(), written.substr(16));
  }
}

TEST(JournalCodec, RefusesAJournalThatDoesNotFitItsTable) {
  const std::string body(80 + 100, 'x');
  struct Case {
    const char* what;
    std::string bytes;
    const char* why;  // the start of the reason given
  };
  const Case cases[] = {
      {"empty", "", "shorter than its 16-byte head"},
      {"a torn head", head(180, 80, 100).substr(0, 15), "shorter than its 16-byte head"},
      {"a header size of no version", head(176, 96, 100) + std::string(196, 'x'), "header size 96"},
      {"a header size of 0", head(80, 0, 100) + std::string(100, 'x'), "header size 0"},
      {"a record length of 0", head(80, 80, 0) + std::string(80, 'x'), "record length 0"},
      {"a body cut short", head(180, 80, 100) + body.substr(1), "195 bytes, not the 196"},
      {"a byte too many", head(180, 80, 100) + body + "x", "197 bytes, not the 196"},
      {"the head only", head(180, 80, 100), "16 bytes, not the 196"},
      {"a position inside the header", head(79, 80, 100) + body, "slot position 79"},
      {"a position between slots", head(181, 80, 100) + body, "slot position 181"},
      {"a slot past the table's end", head(380, 80, 100) + body, "slot position 380"},
      {"a slot running over the end", head(300, 80, 100) + body, "slot position 300"},
      {"a record length longer than the table", head(80, 80, 400) + std::string(480, 'x'), "slot position 80"},
      {"a position that would wrap", head(UINT64_MAX - 50, 80, 100) + body, "slot position"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Decoded d = decode(c.bytes);
    EXPECT_FALSE(d.fits);
    EXPECT_EQ(d.why.rfind(c.why, 0), 0u) << d.why;
    EXPECT_TRUE(d.entry.bytes.str().empty()) << "bytes taken from a refused journal";
  }
}

}  // namespace
