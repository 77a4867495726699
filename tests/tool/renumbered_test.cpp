// A version-3 key file whose slots carry the identifiers 5, 3, 9 (made by
// another writer; the format allows any order): reading it renumbers the
// second record (3 is not above 5) in the index, so the identifier in its
// slot is not the one the index holds. The tool changes records by what
// the index holds (labels, signatures), so every command that rewrites a
// record still finds it.
#include <openssl/evp.h>

#include <set>

#include "toolrunner.h"

namespace zeftest {
namespace {

uint32_t be32At(const std::string& b, size_t at) {
  const auto* p = reinterpret_cast<const uint8_t*>(b.data() + at);
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

std::string md5(const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out, &length, EVP_md5(), nullptr), 1);
  return std::string(reinterpret_cast<char*>(out), length);
}

// The version-3 database hash: MD5(common part, header hash, password),
// XOR MD5(slot, password) for every slot.
std::string databaseHashV3(const std::string& file, const std::string& password) {
  std::string running = md5(file.substr(0, 64) + password);
  const uint32_t L = be32At(file, 16), N = be32At(file, 20);
  for (uint32_t i = 0; i < N; ++i) {
    const std::string slot = md5(file.substr(80 + size_t(i) * L, L) + password);
    for (int k = 0; k < 16; ++k) running[k] = char(running[k] ^ slot[k]);
  }
  return running;
}

// Offset of the record identifier's one content byte inside the DER of the
// record in the slot at `at` (the second INTEGER of the outer SEQUENCE).
size_t recordIdByte(const std::string& file, size_t at) {
  size_t p = at + 12;  // flag, identifier, DER length
  EXPECT_EQ(uint8_t(file[p]), 0x30);
  const uint8_t first = uint8_t(file[p + 1]);
  p += 2 + (first & 0x80 ? first & 0x7f : 0);
  EXPECT_EQ(uint8_t(file[p]), 0x02);
  p += 2 + uint8_t(file[p + 1]);  // the first INTEGER
  EXPECT_EQ(uint8_t(file[p]), 0x02);
  EXPECT_EQ(uint8_t(file[p + 1]), 1);
  return p + 2;
}

TEST(ToolRenumbered, RecordsWhoseSlotIdentifiersDoNotRiseCanBeChanged) {
  TempDir dir;
  ToolRunner tool(dir);
  writeFile(dir.file("pw"), "renumbered password");
  writeFile(dir.file("pw2"), "another password");
  const std::string db = " --db ./r --password-file pw";
  auto ok = [&](const std::string& args) {
    ToolResult r = tool.run(args);
    EXPECT_EQ(r.status, 0) << args << "\n" << r;
    return r;
  };
  ok("create --format 3" + db);
  for (const char* label : {"a", "b", "c"}) {
    ok(std::string("self-sign --label ") + label + " --subject CN=" + label + " --days 10" + db);
  }

  const std::string path = dir.file("r.keydb");
  std::string file = readFile(path);
  ASSERT_EQ(be32At(file, 20), 3u);
  ASSERT_EQ(databaseHashV3(file, "renumbered password"), file.substr(64, 16)) << "the hash as the test computes it";
  const uint32_t L = be32At(file, 16);
  const uint8_t ids[] = {5, 3, 9};
  for (int i = 0; i < 3; ++i) {
    const size_t at = 80 + size_t(i) * L;
    ASSERT_EQ(be32At(file, at + 4), uint32_t(i + 1));
    const size_t idByte = recordIdByte(file, at);
    ASSERT_EQ(uint8_t(file[idByte]), i + 1);
    file[idByte] = char(ids[i]);
    file[at + 7] = char(ids[i]);
  }
  file.replace(64, 16, databaseHashV3(file, "renumbered password"));
  writeFile(path, file);

  ok("rename --label b --to b2" + db);
  ok("trust --label b2 --on" + db);
  ok("default --set b2" + db);
  ok("default --set a" + db);  // clears b2 again
  ok("password --new-password-file pw2" + db);
  const std::string db2 = " --db ./r --password-file pw2";
  const ToolResult list = ok("list --json" + db2);
  const std::vector<std::string> labels = jsonStrings(list.out, "label");
  EXPECT_EQ(std::set<std::string>(labels.begin(), labels.end()), (std::set<std::string>{"a", "b2", "c"}));
  EXPECT_NE(ok("default --json" + db2).out.find("\"label\":\"a\""), std::string::npos);
  ok("verify" + db2);
}

}  // namespace
}  // namespace zeftest
