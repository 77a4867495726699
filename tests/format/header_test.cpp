// Table file headers: the common part's layout, the three versions' hashes
// (pinned against an independent computation), corruption, and the version
// recognition that the storage runs on a file's first bytes.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "filedbbuffer.h"
#include "formattestutil.h"
#include "stringdbbinaryfile.h"
#include "testsupport.h"
#include "zef/zeferrors.h"

using namespace formattest;

namespace {

std::string hexOf(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string bytesOf(const ZEFBuffer& b) {
  return std::string(reinterpret_cast<const char*>(b.getData()), b.getLength());
}

// Reference constructions computed straight with OpenSSL.
std::string md5(const std::string& data) {
  unsigned char out[16];
  size_t n = 0;
  EXPECT_EQ(EVP_Q_digest(nullptr, "MD5", nullptr, data.data(), data.size(), out, &n), 1);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string hmac(const char* digest, const std::string& key, const std::string& data) {
  unsigned char out[64];
  size_t n = 0;
  EXPECT_NE(EVP_Q_mac(nullptr, "HMAC", nullptr, digest, nullptr, key.data(), key.size(),
                      reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, sizeof out, &n),
            nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

// The header hash and database hash that a version's file must carry.
struct Expected {
  std::string headerHash, databaseHash;
};

Expected reference(int version, const std::string& image, uint32_t L, uint32_t N, const std::string& password) {
  const uint32_t H = headerSizeOf(version);
  const uint32_t hashSize = (H - 48) / 2;
  const std::string common = image.substr(0, 48);
  const std::string headerHash = image.substr(48, hashSize);
  Expected e;
  if (version == 3) {
    e.headerHash = md5(common + password);
    std::string running = md5(common + headerHash + password);
    for (uint32_t i = 0; i < N; ++i) {
      const std::string slot = md5(image.substr(H + i * L, L) + password);
      for (int k = 0; k < 16; ++k) running[k] = static_cast<char>(running[k] ^ slot[k]);
    }
    e.databaseHash = running;
  } else {
    const char* digest = version == 4 ? "SHA1" : "SHA384";
    e.headerHash = hmac(digest, password, common);
    e.databaseHash = hmac(digest, password, common + headerHash + image.substr(H, size_t(N) * L));
  }
  return e;
}

class HeaderVersion : public ::testing::TestWithParam<int> {};

INSTANTIATE_TEST_SUITE_P(Versions, HeaderVersion, ::testing::Values(3, 4, 6),
                         [](const ::testing::TestParamInfo<int>& i) { return "V" + std::to_string(i.param); });

}  // namespace

// The common part holds its fields big-endian at fixed offsets; every
// accessor reads back what was stored.
TEST(HeaderCommonPart, FieldsSitAtTheirOffsetsBigEndian) {
  FileDBHeaderV4 h(ZEFAlgorithmFactory::getDefault());
  h.setMinorVersionNumber(2);
  h.setPasswordExpirationTime(0x0A0B0C0D);
  h.setFileType("X509KEY");
  h.setFixedRecordLength(5000);
  h.setRecordsAllocated(0x01020304);
  h.setFileLabel("label");
  const std::string common(reinterpret_cast<const char*>(h.getBuffer()), 48);
  EXPECT_EQ(hexOf(common), std::string("37480402"          // magic "7H", major 4, minor 2
                                       "0a0b0c0d"          // expiration
                                       "583530394b455900"  // "X509KEY" and its zero byte
                                       "00001388"          // record length 5000
                                       "01020304"          // records allocated
                                       "6c6162656c") +     // "label"
                               std::string(38, '0'));      // zero-filled to byte 47
  EXPECT_EQ(h.getPasswordExpirationTime(), 0x0A0B0C0Du);
  EXPECT_EQ(h.getFixedRecordLength(), 5000u);
  EXPECT_EQ(h.getRecordsAllocated(), 0x01020304u);
  EXPECT_EQ(h.getMinorVersionNumber(), 2);
  EXPECT_EQ(bytesOf(h.getFileType()), std::string("X509KEY\0", 8));
  EXPECT_EQ(h.getFileLabel(), ZEFString("label"));
}

TEST(HeaderCommonPart, LabelIsCutAtTwentyThreeBytesOrAtAZeroByte) {
  struct Case {
    std::string label, readBack;
  } cases[] = {
      {"abcdefghijklmnopqrstuvwxyz0123", "abcdefghijklmnopqrstuvw"},
      {"", ""},
      {std::string("ab\0cd", 5), "ab"},
      {std::string(23, 'x'), std::string(23, 'x')},
  };
  for (const Case& c : cases) {
    FileDBHeaderV3 h(ZEFAlgorithmFactory::getDefault());
    h.setFileLabel(std::string(24, 'q'));  // the new label must clear the old one
    h.setFileLabel(c.label);
    EXPECT_EQ(h.getFileLabel().str(), c.readBack) << c.label;
    const uint8_t* b = h.getBuffer();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 24), c.readBack.size()), c.readBack);
    for (size_t i = 24 + c.readBack.size(); i < 48; ++i) EXPECT_EQ(b[i], 0) << "byte " << i;
  }
}

// A label field with no zero byte (a damaged file) is read within the field.
TEST(HeaderCommonPart, LabelWithoutTerminatorStaysInsideTheField) {
  FileDBHeaderV3 h(ZEFAlgorithmFactory::getDefault());
  uint8_t bytes[48];
  std::memcpy(bytes, h.getBuffer(), 48);
  std::memset(bytes + 24, 'z', 24);
  h.setBuffer(bytes);
  EXPECT_EQ(h.getFileLabel().str(), std::string(24, 'z'));
}

TEST_P(HeaderVersion, NewHeaderReadsBackEmpty) {
  std::unique_ptr<FileDBHeader> h = newHeader(GetParam());
  EXPECT_EQ(bytesOf(h->getMagicNumber()), "7H");
  EXPECT_EQ(h->getMajorVersionNumber(), GetParam());
  EXPECT_EQ(h->getMinorVersionNumber(), 0);
  EXPECT_EQ(h->getPasswordExpirationTime(), 0u);
  EXPECT_EQ(bytesOf(h->getFileType()), std::string(8, '\0'));
  EXPECT_EQ(h->getFixedRecordLength(), 0u);
  EXPECT_EQ(h->getRecordsAllocated(), 0u);
  EXPECT_TRUE(h->getFileLabel().empty());
  EXPECT_NO_THROW(h->validateConstants());
  EXPECT_NO_THROW(h->validateMajorVersion());
  EXPECT_EQ(h->getSize(), GetParam() == 6 ? 48u : headerSizeOf(GetParam()));

  // Kinds: its own class and the base, no other version.
  for (int other : {3, 4, 6}) {
    const ZEFString name = "FileDBHeaderV" + std::to_string(other);
    EXPECT_EQ(h->isKindOf(name), other == GetParam()) << name;
  }
  EXPECT_TRUE(h->isKindOf("FileDBHeader"));
  EXPECT_EQ(h->getTypeName(), ZEFString("FileDBHeaderV" + std::to_string(GetParam())));
}

// Both hashes are exactly the documented constructions: files written by
// one build are read by every other.
TEST_P(HeaderVersion, HashesAreTheDocumentedConstructions) {
  const int v = GetParam();
  ZEFString image;
  StringDBBinaryFile file(&image, 1);
  const uint32_t L = 64;
  writeTable(file, v, {"first slot", "second slot", std::string(64, '\xff')}, L, pw("secret"));

  const Expected e = reference(v, image.str(), L, 3, "secret");
  std::unique_ptr<FileDBHeader> h = readHeader(v, file);
  EXPECT_EQ(hexOf(bytesOf(h->getPasswordHeaderHash())), hexOf(e.headerHash));
  EXPECT_EQ(hexOf(bytesOf(h->getPasswordDatabaseHash())), hexOf(e.databaseHash));
  EXPECT_EQ(image.size(), headerSizeOf(v) + 3 * L);
  EXPECT_EQ(hexOf(image.str().substr(headerSizeOf(v) - e.databaseHash.size(), e.databaseHash.size())),
            hexOf(e.databaseHash));
}

// With no slots the database hash covers the header alone.
TEST_P(HeaderVersion, EmptyTableHashesTheHeaderAlone) {
  const int v = GetParam();
  ZEFString image;
  StringDBBinaryFile file(&image, 1);
  writeTable(file, v, {}, 5000, pw("pw"));
  EXPECT_EQ(image.size(), headerSizeOf(v));
  const Expected e = reference(v, image.str(), 5000, 0, "pw");
  EXPECT_EQ(hexOf(bytesOf(readHeader(v, file)->getPasswordDatabaseHash())), hexOf(e.databaseHash));
}

// Written to disk, closed, opened again read-only: the header reads back and
// validates with the right password and no other.
TEST_P(HeaderVersion, DiskTableRoundTrip) {
  const int v = GetParam();
  zeftest::TempDir dir;
  const ZEFString path = dir.file("t.keydb");
  {
    FileDBBinaryFile file;
    file.openNew(path);
    writeTable(file, v, {"a", "b"}, 100, pw("right"));
  }
  FileDBBinaryFile file(path, 0);
  EXPECT_EQ(file.getSize(), headerSizeOf(v) + 200u);
  EXPECT_EQ(validateTable(file, v, pw("right")), 0);
  EXPECT_EQ(validateTable(file, v, pw("wrong")), zef_err::kWrongPassword);
  EXPECT_EQ(validateTable(file, v, pw("")), zef_err::kWrongPassword);
  std::unique_ptr<FileDBHeader> h = readHeader(v, file);
  EXPECT_EQ(h->getSize(), headerSizeOf(v));
  EXPECT_EQ(h->getRecordsAllocated(), 2u);
  EXPECT_EQ(h->getFixedRecordLength(), 100u);
  EXPECT_EQ(bytesOf(h->getFileType()), std::string("X509KEY\0", 8));
  EXPECT_EQ(h->getFileLabel().size(), 23u);
}

// One changed byte anywhere is caught by the hash that covers it.
TEST_P(HeaderVersion, ChangedBytesAreRefused) {
  const int v = GetParam();
  const uint32_t H = headerSizeOf(v);
  const uint32_t hashSize = (H - 48) / 2;
  const uint32_t L = 40;
  struct Case {
    const char* what;
    uint32_t offset;
    long code;
  } cases[] = {
      {"minor version", 3, zef_err::kWrongPassword},
      {"expiration time", 7, zef_err::kWrongPassword},
      {"salt", 30, zef_err::kWrongPassword},
      {"password header hash", 48, zef_err::kWrongPassword},
      {"password database hash", 48 + hashSize, zef_err::kBadContent},
      {"slot 0 content", H + 2, zef_err::kBadContent},
      {"slot 1 zero padding", H + 2 * L - 1, zef_err::kBadContent},
  };
  ZEFString pristine;
  {
    StringDBBinaryFile file(&pristine, 1);
    writeTable(file, v, {"record zero", "record one"}, L, pw("pw"));
  }
  for (const Case& c : cases) {
    ZEFString image = pristine;
    image.data()[c.offset] ^= 0x01;
    StringDBBinaryFile file(&image, 0);
    EXPECT_EQ(validateTable(file, v, pw("pw")), c.code) << c.what;
  }
  StringDBBinaryFile file(&pristine, 0);
  EXPECT_EQ(validateTable(file, v, pw("pw")), 0);
}

// Version 3 combines the slot digests by XOR, so their order does not
// count; versions 4 and 6 hash the slots in order.
TEST_P(HeaderVersion, SwappedSlots) {
  const int v = GetParam();
  const uint32_t H = headerSizeOf(v);
  const uint32_t L = 16;
  ZEFString image;
  {
    StringDBBinaryFile file(&image, 1);
    writeTable(file, v, {"slot A", "slot B", "slot C"}, L, pw("pw"));
  }
  std::string s = image.str();
  std::string a = s.substr(H, L), c = s.substr(H + 2 * L, L);
  s.replace(H, L, c);
  s.replace(H + 2 * L, L, a);
  ZEFString swapped(s);
  StringDBBinaryFile file(&swapped, 0);
  EXPECT_EQ(validateTable(file, v, pw("pw")), v == 3 ? 0 : zef_err::kBadContent);
}

TEST_P(HeaderVersion, EverySaltIsNewAndValidates) {
  std::unique_ptr<FileDBHeader> h = newHeader(GetParam());
  std::vector<std::string> labels;
  std::vector<std::string> hashes;
  for (int i = 0; i < 3; ++i) {
    h->setPasswordHeaderHash(pw("pw"));
    EXPECT_NO_THROW(h->validatePasswordHeaderHash(pw("pw")));
    const std::string label = h->getFileLabel().str();
    ASSERT_EQ(label.size(), 23u);
    EXPECT_EQ(label.find('\0'), std::string::npos);
    for (const std::string& old : labels) EXPECT_NE(label, old);
    for (const std::string& old : hashes) EXPECT_NE(bytesOf(h->getPasswordHeaderHash()), old);
    labels.push_back(label);
    hashes.push_back(bytesOf(h->getPasswordHeaderHash()));
  }
  // A changed field of the common part fails until the hash is set again.
  h->setRecordsAllocated(7);
  EXPECT_EQ(codeOf([&] { h->validatePasswordHeaderHash(pw("pw")); }), zef_err::kWrongPassword);
  h->setPasswordHeaderHash(pw("pw"));
  EXPECT_NO_THROW(h->validatePasswordHeaderHash(pw("pw")));
}

// A factory that makes no digest of the version's kind: 572006 from every
// hash, and the header is left as it was.
TEST_P(HeaderVersion, NoDigestFromTheFactory) {
  const ZEFAlgorithmFactory none(0);
  std::unique_ptr<FileDBHeader> h = newHeader(GetParam(), none);
  ZEFString image;
  StringDBBinaryFile file(&image, 1);
  EXPECT_EQ(codeOf([&] { h->computePasswordHeaderHash(pw("pw")); }), zef_err::kNoHash);
  EXPECT_EQ(codeOf([&] { h->setPasswordHeaderHash(pw("pw")); }), zef_err::kNoHash);
  EXPECT_EQ(codeOf([&] { h->computePasswordDatabaseHash(file, pw("pw")); }), zef_err::kNoHash);
  EXPECT_EQ(codeOf([&] { h->validatePasswordHeaderHash(pw("pw")); }), zef_err::kNoHash);
}

TEST_P(HeaderVersion, CopiesCarryBothHashes) {
  const int v = GetParam();
  ZEFString image;
  StringDBBinaryFile file(&image, 1);
  writeTable(file, v, {"x"}, 10, pw("pw"));
  std::unique_ptr<FileDBHeader> read = readHeader(v, file);
  const ZEFAlgorithmFactory& f = ZEFAlgorithmFactory::getDefault();
  std::unique_ptr<FileDBHeader> copy;
  std::unique_ptr<FileDBHeader> assigned = newHeader(v);
  if (v == 3) {
    copy.reset(new FileDBHeaderV3(static_cast<FileDBHeaderV3&>(*read), f));
    static_cast<FileDBHeaderV3&>(*assigned) = static_cast<FileDBHeaderV3&>(*read);
  } else if (v == 4) {
    copy.reset(new FileDBHeaderV4(static_cast<FileDBHeaderV4&>(*read), f));
    static_cast<FileDBHeaderV4&>(*assigned) = static_cast<FileDBHeaderV4&>(*read);
  } else {
    copy.reset(new FileDBHeaderV6(static_cast<FileDBHeaderV6&>(*read), f));
    static_cast<FileDBHeaderV6&>(*assigned) = static_cast<FileDBHeaderV6&>(*read);
  }
  for (FileDBHeader* h : {copy.get(), assigned.get()}) {
    EXPECT_EQ(std::memcmp(h->getBuffer(), read->getBuffer(), 48), 0);
    EXPECT_EQ(h->getPasswordHeaderHash(), read->getPasswordHeaderHash());
    EXPECT_EQ(h->getPasswordDatabaseHash(), read->getPasswordDatabaseHash());
    EXPECT_EQ(h->getSize(), headerSizeOf(v));
    EXPECT_NO_THROW(h->validatePasswordHeaderHash(pw("pw")));
    EXPECT_NO_THROW(h->validatePasswordDatabaseHash(file, pw("pw")));
  }
}

// The version-6 header's size follows its hash buffers, and persist writes
// exactly what getSize says.
TEST(HeaderV6, SizeFollowsTheHashes) {
  FileDBHeaderV6 h(ZEFAlgorithmFactory::getDefault());
  ZEFString image;
  StringDBBinaryFile file(&image, 1);
  EXPECT_EQ(h.getSize(), 48u);
  h.setPasswordHeaderHash(pw("pw"));
  EXPECT_EQ(h.getSize(), 96u);
  h.setPasswordDatabaseHash(file, pw("pw"));
  EXPECT_EQ(h.getSize(), 144u);
  h.persist(file);
  EXPECT_EQ(image.size(), 144u);
  EXPECT_EQ(FileDBHeaderV6(ZEFAlgorithmFactory::getDefault(), file).getSize(), 144u);
}

// A header that counts more slots than the file holds is refused without
// reading past the end or allocating a buffer of its record length.
TEST_P(HeaderVersion, SlotCountBeyondTheFileIsRefused) {
  const int v = GetParam();
  ZEFString image;
  StringDBBinaryFile file(&image, 1);
  writeTable(file, v, {"x"}, 10, pw("pw"));
  std::unique_ptr<FileDBHeader> h = readHeader(v, file);
  h->setFixedRecordLength(0x80000001u);  // 2 * L wraps to 2 modulo 2^32
  h->setRecordsAllocated(2);
  // Reading slot 0 would already come short: the code of a short read,
  // raised before a buffer of L bytes is made.
  EXPECT_EQ(codeOf([&] { h->computePasswordDatabaseHash(file, pw("pw")); }), zef_err::kFileRead);
}

// The storage's recognition: the version-3 class reads the header first,
// then version 4, then version 6, whose failure is final.
TEST(HeaderRecognition, FirstBytesSelectTheVersion) {
  struct Case {
    std::string firstBytes;
    size_t fileSize;
    int version;  // 0: refused
    long code;
  } cases[] = {
      {"\x37\x48\x03", 200, 3, 0},
      {"\x37\x48\x04", 200, 4, 0},
      {"\x37\x48\x06", 200, 6, 0},
      {"\x37\x48\x05", 200, 0, zef_err::kBadVersion},
      {std::string("\x37\x48\x00", 3), 200, 0, zef_err::kBadVersion},
      {"\x37\x47\x04", 200, 0, zef_err::kBadFile},
      {"\x37\x47\x05", 200, 0, zef_err::kBadFile},
      {std::string("\x00\x00\x03", 3), 200, 0, zef_err::kBadFile},
      {"\x37\x48\x03", 79, 0, zef_err::kFileRead},   // shorter than any header
      {"\x37\x48\x06", 143, 0, zef_err::kFileRead},  // shorter than its own header
      {"\x37\x48\x04", 87, 0, zef_err::kFileRead},
  };
  const ZEFAlgorithmFactory& f = ZEFAlgorithmFactory::getDefault();
  for (const Case& c : cases) {
    std::string bytes = c.firstBytes;
    bytes.resize(c.fileSize, '\0');
    ZEFString image(bytes);
    StringDBBinaryFile file(&image, 0);
    std::unique_ptr<FileDBHeader> h;
    int attempts = 0;
    const long code = codeOf([&] {
      h.reset(new FileDBHeaderV3(f, file));  // its read failure is not caught
      try {
        ++attempts;
        h->validateConstants();
        h->validateMajorVersion();
        return;
      } catch (const ZEFDBException&) {
      }
      try {
        ++attempts;
        h.reset(new FileDBHeaderV4(f, file));
        h->validateConstants();
        h->validateMajorVersion();
        return;
      } catch (const ZEFDBException&) {
      }
      ++attempts;
      h.reset();
      h.reset(new FileDBHeaderV6(f, file));
      h->validateConstants();
      h->validateMajorVersion();
    });
    const std::string what = hexOf(c.firstBytes) + " size " + std::to_string(c.fileSize);
    EXPECT_EQ(code, c.code) << what;
    if (c.version != 0) {
      ASSERT_TRUE(h) << what;
      EXPECT_TRUE(h->isKindOf("FileDBHeaderV" + std::to_string(c.version))) << what;
      EXPECT_EQ(attempts, c.version == 3 ? 1 : c.version == 4 ? 2 : 3) << what;
      EXPECT_EQ(h->getSize(), headerSizeOf(c.version)) << what;
    }
  }
}

// The base class defines no hash and no version of its own.
TEST(HeaderBase, DefinesNoHash) {
  struct Bare : FileDBHeader {};
  Bare h;
  ZEFString image;
  StringDBBinaryFile file(&image, 1);
  EXPECT_EQ(h.getSize(), 48u);
  EXPECT_TRUE(h.getPasswordHeaderHash().isEmpty());
  EXPECT_EQ(codeOf([&] { h.validateMajorVersion(); }), zef_err::kBadVersion);
  EXPECT_EQ(codeOf([&] { h.validatePasswordHeaderHash(pw("p")); }), zef_err::kWrongPassword);
  EXPECT_EQ(codeOf([&] { h.validatePasswordDatabaseHash(file, pw("p")); }), zef_err::kBadContent);
  EXPECT_EQ(codeOf([&] { h.computePasswordHeaderHash(pw("p")); }), zef_err::kNoHash);
  EXPECT_EQ(codeOf([&] { h.computePasswordDatabaseHash(file, pw("p")); }), zef_err::kNoHash);
  h.persist(file);
  EXPECT_EQ(image.size(), 0u);
  EXPECT_EQ(thrownBy([&] { h.validateMajorVersion(); }).sourcePath, "./dbfile/src/filedbheader");
}
