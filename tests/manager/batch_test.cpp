// Batches through FileDBManager and the plug-in's two batch entries: what
// the batch's manager and the others see while it is open, what commit and
// undo leave on disk, what a process that dies inside a batch leaves, and
// the password change, which is a batch of its own.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "filedbbatch.h"
#include "filedbbinaryfile.h"
#include "filedbrecovery.h"
#include "managerfixture.h"
#include "zef/zefdbbatch.h"
#include "zef/zeferrors.h"

extern "C" long zefdbfl_beginBatch(ZEFDBManager* manager);
extern "C" long zefdbfl_endBatch(ZEFDBManager* manager, int commit);

namespace zefmgr {
namespace {

using zeftest::fileExists;
using zeftest::readFile;
using zeftest::writeFile;

class BatchTest : public ManagerTest {
 protected:
  void SetUp() override { createFilled(); }

  std::string files() const { return readFile(keyFile()) + "|" + readFile(keyPairFile()) + "|" + readFile(crlFile()); }

  // Changes of every table: a key added, the key pair deleted, the CRL
  // updated.
  static void change(FileDBManager& m) {
    ZEFASNKeyRecord key = zeftest::keyRecord("added", 2);
    m.insertKey(key);
    EXPECT_TRUE(m.deleteKeyPairByIndex(ZEFDBKeyKind::Label, ZEFASNLabelString(ZEFString("pair"))));
    ZEFASNCRLRecord crl = zeftest::crlRecord("crl", 2);
    m.updateCRLByIndex(ZEFDBKeyKind::Label, crl);
  }

  static bool hasKey(FileDBManager& m, const char* label) {
    return m.getKeyCountByIndex(ZEFDBKeyKind::Label, ZEFASNLabelString(ZEFString(label))) == 1;
  }
  static bool hasPair(FileDBManager& m) {
    return m.getKeyPairCountByIndex(ZEFDBKeyKind::Label, ZEFASNLabelString(ZEFString("pair"))) == 1;
  }

  std::string marker() const { return FileDBBinaryFile::fullPathName(keyFile()).str() + filedb_batch::kMarkerSuffix; }
};

TEST_F(BatchTest, UndoLeavesEveryTableAsItWasAndCommitSealsEachOnce) {
  const std::string before = files();
  {
    auto m = connect(ZEFDBConnectInfo::OpenV3);
    std::unique_ptr<ZEFDBManager> other(m->duplicate());
    ASSERT_EQ(zefdbfl_beginBatch(m.get()), 0);
    EXPECT_TRUE(fileExists(marker()));
    change(*m);
    // The batch's manager reads its changes; another manager cannot change
    // the tables while it is open.
    EXPECT_TRUE(hasKey(*m, "added"));
    EXPECT_FALSE(hasPair(*m));
    ZEFASNKeyRecord more = zeftest::keyRecord("other", 3);
    expectDBError(zef_err::kFileLocked, [&] { other->insertKey(more); });
    expectDBError(zef_err::kFileLocked, [&] { other->setDBPasswordExpirationTime(5); });
    EXPECT_EQ(zefdbfl_beginBatch(m.get()), zef_err::kFileLocked);
    EXPECT_EQ(zefdbfl_beginBatch(other.get()), zef_err::kFileLocked);

    ASSERT_EQ(zefdbfl_endBatch(m.get(), 0), 0);
    EXPECT_FALSE(hasKey(*m, "added"));
    EXPECT_TRUE(hasPair(*m));
    EXPECT_EQ(files(), before);
    EXPECT_FALSE(fileExists(marker()));
    EXPECT_EQ(zefdbfl_endBatch(m.get(), 1), zef_err::kFileLocked);  // none open

    // Committed, the same changes are there for every manager and after
    // the last disconnect; no leftover stays beside the tables.
    ASSERT_EQ(zefdbfl_beginBatch(m.get()), 0);
    change(*m);
    ASSERT_EQ(zefdbfl_endBatch(m.get(), 1), 0);
    EXPECT_TRUE(hasKey(static_cast<FileDBManager&>(*other), "added"));
  }
  auto m = connect(ZEFDBConnectInfo::OpenV3, ZEFDBConnectInfo::ReadOnly);
  EXPECT_TRUE(hasKey(*m, "added"));
  EXPECT_FALSE(hasPair(*m));
  for (const std::string& f : {keyFile(), keyPairFile(), crlFile()}) {
    EXPECT_FALSE(fileExists(f + filedb_batch::kBeforeSuffix)) << f;
  }
  EXPECT_FALSE(fileExists(marker()));
}

TEST_F(BatchTest, RefusedWhereNoBatchCanBe) {
  auto readOnly = connect(ZEFDBConnectInfo::OpenV3, ZEFDBConnectInfo::ReadOnly);
  EXPECT_EQ(zefdbfl_beginBatch(readOnly.get()), zef_err::kNoWriteAccess);
  EXPECT_EQ(zefdbfl_beginBatch(nullptr), zef_err::kInvalidArgument);
  EXPECT_EQ(zefdbfl_endBatch(nullptr, 1), zef_err::kInvalidArgument);
}

// A manager destroyed with its batch open undoes it, as endBatch(0).
TEST_F(BatchTest, DisconnectInsideABatchUndoesIt) {
  const std::string before = files();
  {
    auto m = connect(ZEFDBConnectInfo::OpenV3);
    ASSERT_EQ(zefdbfl_beginBatch(m.get()), 0);
    change(*m);
  }
  EXPECT_EQ(files(), before);
}

// What a process killed inside a batch leaves (the files copied while the
// batch is open): a read-only open refuses with a hint, a read-write open
// puts every table back, the repair routine too; once the marker is gone
// (the batch committed), the before-images are stale and go.
TEST_F(BatchTest, LeftoversOfADeadBatch) {
  const std::string before = files();
  const std::string crlBefore = readFile(crlFile());
  const std::string copy = dir.file("copy");
  ASSERT_EQ(::mkdir(copy.c_str(), 0700), 0);
  const std::string copyBase = copy + "/db";
  std::vector<std::pair<std::string, std::string>> left;
  {
    auto m = connect(ZEFDBConnectInfo::OpenV3);
    ASSERT_EQ(zefdbfl_beginBatch(m.get()), 0);
    change(*m);
    for (const char* suffix : {kKeySuffix, kKeyPairSuffix, kCRLSuffix}) {
      for (const char* extra : {"", filedb_batch::kBeforeSuffix, filedb_batch::kMarkerSuffix}) {
        const std::string name = std::string("db") + suffix + extra;
        if (fileExists(base + suffix + extra)) left.emplace_back(name, readFile(base + suffix + extra));
      }
    }
  }
  auto lay = [&] {
    for (const auto& f : left) writeFile(copy + "/" + f.first, f.second);
  };
  auto at = [&](int access) {
    return std::make_unique<FileDBManager>(
        *fileInfo(ZEFDBConnectInfo::OpenV3, access, password("db secret"), copyBase));
  };
  lay();
  try {
    at(ZEFDBConnectInfo::ReadOnly);
    ADD_FAILURE() << "a read-only open of an unfinished batch succeeded";
  } catch (const ZEFDBException& e) {
    EXPECT_EQ(e.getError(), zef_err::kBadContent);
    EXPECT_NE(e.getMessage().find("run a read-write command or repair"), std::string::npos) << e.getMessage();
  }
  {
    auto m = at(ZEFDBConnectInfo::ReadWrite);
    EXPECT_FALSE(hasKey(*m, "added"));
    EXPECT_TRUE(hasPair(*m));
  }
  EXPECT_EQ(readFile(copyBase + kKeySuffix) + "|" + readFile(copyBase + kKeyPairSuffix) + "|" +
                readFile(copyBase + kCRLSuffix),
            before);
  EXPECT_FALSE(fileExists(copyBase + kKeySuffix + filedb_batch::kMarkerSuffix));

  // The repair routine, table by table, does the same; the marker goes
  // with the last before-image.
  lay();
  for (const char* suffix : {kKeySuffix, kKeyPairSuffix, kCRLSuffix}) {
    std::string lines;
    FileDBRecovery r(ZEFString(copyBase + suffix), password("db secret"), false,
                     [&](const std::string& l) { lines += l + "\n"; });
    EXPECT_EQ(r.run(), 0) << lines;
    EXPECT_NE(lines.find("put back as it was before a batch"), std::string::npos) << lines;
  }
  EXPECT_FALSE(fileExists(copyBase + kKeySuffix + filedb_batch::kMarkerSuffix));
  {
    auto m = at(ZEFDBConnectInfo::ReadOnly);
    EXPECT_FALSE(hasKey(*m, "added"));
  }

  // A table that no connection put back (its file was away) keeps the
  // marker: a new batch is refused until it is put back.
  lay();
  const std::string crl = copyBase + kCRLSuffix;
  ASSERT_EQ(std::rename(crl.c_str(), (crl + ".away").c_str()), 0);
  {
    auto m = at(ZEFDBConnectInfo::ReadWrite);
    EXPECT_FALSE(m->isCRLEnabled());
    EXPECT_EQ(zefdbfl_beginBatch(m.get()), zef_err::kBadContent);
  }
  ASSERT_EQ(std::rename((crl + ".away").c_str(), crl.c_str()), 0);
  {
    auto m = at(ZEFDBConnectInfo::ReadWrite);  // puts the CRL table back too
    EXPECT_TRUE(m->isCRLEnabled());
    EXPECT_EQ(zefdbfl_beginBatch(m.get()), 0);
    EXPECT_EQ(zefdbfl_endBatch(m.get(), 0), 0);
  }
  EXPECT_EQ(readFile(crl), crlBefore);

  // Without the marker the tables are taken as they are: the before-images
  // of a committed batch are dropped.
  lay();
  ::unlink((copyBase + kKeySuffix + filedb_batch::kMarkerSuffix).c_str());
  for (const char* suffix : {kKeySuffix, kKeyPairSuffix, kCRLSuffix}) {
    std::string b = readFile(copyBase + suffix);
    FileDBRecovery r(ZEFString(copyBase + suffix), password("db secret"), true, nullptr);
    r.run();
    EXPECT_EQ(readFile(copyBase + suffix), b) << "check-only changed " << suffix;
  }
}

// Crafted before-images: a recovery puts a table back only from a complete
// image whose marker is a batch marker beside it, and never reads nor
// removes another file through the names an image or a marker holds.
TEST_F(BatchTest, CraftedBeforeImagesChangeNothingElse) {
  const std::string before = files();
  const std::string image = keyFile() + filedb_batch::kBeforeSuffix;
  ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0700), 0);
  const std::string bystander = dir.file("sub/bystander.batch");
  auto be = [](uint64_t v, int n) {
    std::string out;
    for (int i = n - 1; i >= 0; --i) out.push_back(char(v >> (8 * i)));
    return out;
  };
  auto crafted = [&](const std::string& marker, uint64_t size, const std::string& bytes) {
    return std::string(filedb_batch::kMagic, 8) + be(size, 8) + be(marker.size(), 4) + marker + bytes;
  };
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"magic only", std::string(filedb_batch::kMagic, 8)},
      {"no magic", std::string(8, '\0') + be(3, 8) + be(0, 4) + "abc"},
      {"size too large", crafted("db.keydb.batch", 0xFFFFFFFFull, "abc")},
      {"marker length past the end", std::string(filedb_batch::kMagic, 8) + be(0, 8) + be(0xFFFFFFFFu, 4)},
      {"marker with a directory", crafted("sub/bystander.batch", 3, "abc")},
      {"marker of another kind", crafted("db.rdb", 3, "abc")},
      {"marker not there", crafted("nobody.batch", 3, "abc")},
  };
  writeFile(bystander, "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(image, c.bytes);
    std::string lines;
    FileDBRecovery r(ZEFString(keyFile()), password("db secret"), false, [&](const std::string& l) { lines += l; });
    EXPECT_EQ(r.run(), 0) << lines;
    EXPECT_EQ(files(), before);
    EXPECT_FALSE(fileExists(image));
    EXPECT_TRUE(fileExists(bystander));
    EXPECT_TRUE(fileExists(keyPairFile()));
  }
}

// The password change is one batch: it reaches every manager sharing the
// tables (a table enabled or a manager duplicated afterwards has the new
// password), and inside a caller's batch it is undone with the batch.
TEST_F(BatchTest, PasswordChangeReachesEveryManagerAndUndoesWithItsBatch) {
  ::unlink(keyPairFile().c_str());
  {
    auto m = connect(ZEFDBConnectInfo::OpenV3);
    auto other = connect(ZEFDBConnectInfo::OpenV3);
    EXPECT_FALSE(other->isKeyPairEnabled());
    m->setDBPassword(password("db secret"), password("new secret"), 0);
    ZEFASNKeyPairRecord pair = zeftest::keyPairRecord("made later");
    other->insertKeyPair(pair);  // creates the key-pair table
    std::unique_ptr<ZEFDBManager> third(other->duplicate());
    EXPECT_TRUE(third->isKeyPairEnabled());

    ASSERT_EQ(zefdbfl_beginBatch(m.get()), 0);
    m->setDBPassword(password("new secret"), password("third secret"), 0);
    ZEFASNKeyRecord key = zeftest::keyRecord("re-encrypted", 9);
    m->insertKey(key);
    ASSERT_EQ(zefdbfl_endBatch(m.get(), 0), 0);
  }
  expectDBError(zef_err::kWrongPassword, [&] { connect(ZEFDBConnectInfo::OpenV3); });
  auto m = connect(ZEFDBConnectInfo::OpenV3, ZEFDBConnectInfo::ReadWrite, password("new secret"));
  EXPECT_TRUE(m->isKeyPairEnabled());
  EXPECT_TRUE(m->isCRLEnabled());
  EXPECT_FALSE(hasKey(*m, "re-encrypted"));
}

}  // namespace
}  // namespace zefmgr
