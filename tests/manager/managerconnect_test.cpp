// Connecting, sharing, duplicating and releasing databases through
// FileDBManager, and the plug-in's factory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "dbfileglobal.h"
#include "filedbstorage.h"
#include "managerfixture.h"
#include "zef/zefdbmanager.h"
#include "zef/zefdefaults.h"
#include "zef/zeferrors.h"
#include "zef/zeftrace.h"

namespace zefmgr {
namespace {

using zeftest::fileExists;
using zeftest::readFile;

// Each pass ends its manager in an inner scope, and that disconnect deletes the files. The V4 pass
// needs this, since it uses the same base name and a create is refused while a table file exists.
TEST_F(ManagerTest, CreateMakesThreeHeaderOnlyFilesOfTheAskedVersion) {
  struct Case {
    int connectType;
    int version;
    size_t headerSize;
  };
  for (const Case& c : {Case{ZEFDBConnectInfo::CreateV3, 3, 80}, Case{ZEFDBConnectInfo::CreateV4, 4, 88}}) {
    SCOPED_TRACE(c.connectType);
    {
      auto m = connect(c.connectType);
      EXPECT_TRUE(m->isKeyEnabled());
      EXPECT_TRUE(m->isKeyPairEnabled());
      EXPECT_TRUE(m->isCRLEnabled());
      EXPECT_EQ(m->getDBVersion(), c.version);
      // Right after a create each file is exactly one header long, 80 bytes for version 3 and 88
      // for version 4, so no record space is reserved in advance.
      for (const std::string& f : {keyFile(), keyPairFile(), crlFile()}) {
        EXPECT_EQ(readFile(f).size(), c.headerSize) << f;
      }
      // This only sets a flag. The files go when the manager is destroyed at the end of the scope,
      // which is why their absence is checked after it.
      m->deleteDBOnDisconnect();
    }
    EXPECT_FALSE(fileExists(keyFile()));
  }
}

// One table file at a time is put in the way. A create has to look for all three names before it
// makes a file; otherwise a leftover .crl would be noticed only after new key files had been
// written.
TEST_F(ManagerTest, CreateRefusesWhenAnyFileExistsAndCreatesNothing) {
  for (const char* suffix : {kKeySuffix, kKeyPairSuffix, kCRLSuffix}) {
    SCOPED_TRACE(suffix);
    const std::string present = base + suffix;
    zeftest::writeFile(present, "not a table");
    expectDBError(zef_err::kFileExists, [&] { connect(ZEFDBConnectInfo::CreateV3); });
    for (const std::string& f : {keyFile(), keyPairFile(), crlFile()}) {
      // The file in the way must keep its bytes, so a refused create neither truncates nor removes
      // it.
      if (f == present) {
        EXPECT_EQ(readFile(f), "not a table");
      } else {
        EXPECT_FALSE(fileExists(f)) << f;
      }
    }
    (void)std::remove(present.c_str());  // the next case makes its own
  }
}

TEST_F(ManagerTest, OpenWithoutKeyFileFailsAfterReleasingTheOtherTables) {
  // The returned manager is a temporary that dies at the end of this statement, so the tables are
  // on disk and closed before a file is removed.
  connect(ZEFDBConnectInfo::CreateV3);
  ASSERT_EQ(std::remove(keyFile().c_str()), 0);
  expectDBError(zef_err::kFileOpen, [&] { connect(ZEFDBConnectInfo::OpenV3); });
  // The destructor does not run for an object whose constructor throws, so the constructor itself
  // has to give back the tables it had opened. An entry left here would keep a table registered
  // with no manager to release it.
  EXPECT_TRUE(FileDBStorage::fileMap.empty());
}

TEST_F(ManagerTest, OpenWithOnlyTheKeyFileEnablesOnlyTheKeyTable) {
  connect(ZEFDBConnectInfo::CreateV3);
  ASSERT_EQ(std::remove(keyPairFile().c_str()), 0);
  ASSERT_EQ(std::remove(crlFile().c_str()), 0);
  // Missing key-pair and CRL files are no error on open: their tables stay disabled and no file is
  // made for them. Only the key file is required.
  auto m = connect(ZEFDBConnectInfo::OpenV3);
  EXPECT_TRUE(m->isKeyEnabled());
  EXPECT_FALSE(m->isKeyPairEnabled());
  EXPECT_FALSE(m->isCRLEnabled());
  EXPECT_FALSE(fileExists(keyPairFile()));

  // Enabling a table later creates its missing file on the spot and leaves the other optional
  // table as it was.
  m->enableKeyPair();
  EXPECT_TRUE(m->isKeyPairEnabled());
  EXPECT_TRUE(fileExists(keyPairFile()));
  EXPECT_FALSE(m->isCRLEnabled());
}

// A table file sealed with another password: the CRL file only leaves its
// table out, the key-pair file fails the connection.
TEST_F(ManagerTest, TableFileWithAnotherPassword) {
  struct Case {
    const char* suffix;
    long code;  // 0: the connection succeeds without that table
  };
  for (const Case& c : {Case{kCRLSuffix, 0}, Case{kKeyPairSuffix, zef_err::kWrongPassword}}) {
    SCOPED_TRACE(c.suffix);
    // The directory belongs to the loop body, so each case builds its second database in an empty
    // place and the create below is not refused.
    zeftest::TempDir otherDir;
    const std::string other = otherDir.file("other");
    connect(ZEFDBConnectInfo::CreateV3);
    {
      // The block ends this manager before its files are read, so the copy below is taken from a
      // closed database.
      FileDBManager made(
          *fileInfo(ZEFDBConnectInfo::CreateV3, ZEFDBConnectInfo::ReadWrite, password("another"), other));
    }
    // The foreign table replaces the one of the same suffix, while the key file still matches the
    // usual password. The connection therefore gets past the key table and meets the mismatch in
    // this one table.
    zeftest::writeFile(base + c.suffix, readFile(other + c.suffix));

    if (c.code == 0) {
      auto m = connect(ZEFDBConnectInfo::OpenV3);
      EXPECT_TRUE(m->isKeyEnabled());
      EXPECT_TRUE(m->isKeyPairEnabled());
      EXPECT_FALSE(m->isCRLEnabled());
    } else {
      expectDBError(c.code, [&] { connect(ZEFDBConnectInfo::OpenV3); });
    }
    // Holds for both outcomes: the successful manager has left its scope by now, and the failed
    // connection must have released the tables it opened before the mismatch.
    EXPECT_TRUE(FileDBStorage::fileMap.empty());
    // The next case creates the database under the same base name again, which any remaining file
    // would prevent.
    for (const char* s : {kKeySuffix, kKeyPairSuffix, kCRLSuffix}) (void)std::remove((base + s).c_str());  // any left
  }
}

// The connect writes its entry and exit, and the CRL file's refusal that it
// swallows, to the trace.
TEST_F(ManagerTest, ConnectTracesItselfAndTheExceptionItSwallows) {
  zeftest::TempDir otherDir;
  const std::string other = otherDir.file("other");
  connect(ZEFDBConnectInfo::CreateV3);
  {
    FileDBManager made(*fileInfo(ZEFDBConnectInfo::CreateV3, ZEFDBConnectInfo::ReadWrite, password("another"), other));
  }
  zeftest::writeFile(crlFile(), readFile(other + kCRLSuffix));

  std::ostringstream out;
  // The trace object is shared by the whole process, so what is switched on here affects other
  // code until it is switched off again.
  ZEFTrace* trace = ZEFTrace::s_defaultTracePtr;
  trace->setOutputStream(&out);
  trace->setComponentMask(zef_trace::kComponentDB);
  trace->setLevelMask(zef_trace::kAll);
  trace->setEnabled(true);
  // Construction and destruction both happen within this statement, so the constructor and
  // destructor lines are written while tracing is still on.
  connect(ZEFDBConnectInfo::OpenV3);
  trace->setEnabled(false);
  // The stream is a local variable. Detaching it keeps the shared trace from holding a pointer to
  // it after the test returns.
  trace->setOutputStream(nullptr);

  const std::string text = out.str();
  // Each fragment is searched for on its own, so the test fixes neither the order of the trace
  // lines nor the rest of their text.
  for (const char* wanted : {" comp=0x8 level=0x80000000 ./dbfile/src/filedbmanager:",
                             " comp=0x8 level=0x40000000 ./dbfile/src/filedbmanager:", "FileDBManager::ctor\n",
                             "FileDBManager::dtor\n", " level=0x2 ", "ZEFDBException 574016"}) {
    EXPECT_NE(text.find(wanted), std::string::npos) << wanted;
  }
}

TEST_F(ManagerTest, MissingPasswordStandsForTheBuiltInOne) {
  ASSERT_EQ(ZEFDBDefaults::defaultDBPassword().getLength(), 10u);
  {
    // The database is made with a default-constructed password object, and the key stored in it
    // lets the later opens prove that they can read records, not just the header.
    auto m = connect(ZEFDBConnectInfo::CreateV3, ZEFDBConnectInfo::ReadWrite, ZEFPasswordEncryptor());
    ZEFASNKeyRecord key = zeftest::keyRecord("k", 1);
    m->insertKey(key);
  }
  const ZEFBuffer clear = ZEFDBDefaults::defaultDBPassword().clearBytes();
  // A default-constructed password, one of zero length and the built-in text passed explicitly
  // must all open the same database. The length goes along with the data, so the third form does
  // not depend on a terminator.
  for (const ZEFPasswordEncryptor& pw : {ZEFPasswordEncryptor(), ZEFPasswordEncryptor("", 0),
                                         ZEFPasswordEncryptor(clear.getData(), clear.getLength())}) {
    auto m = connect(ZEFDBConnectInfo::OpenV3, ZEFDBConnectInfo::ReadWrite, pw);
    EXPECT_TRUE(m->isCRLEnabled());
    EXPECT_EQ(m->getKeyCountByIndex(ZEFDBKeyKind::Label, ZEFASNLabelString(ZEFString("k"))), 1u);
  }
  // The substitution applies only when no password is given; a different one that is given is
  // still checked and refused.
  expectDBError(zef_err::kWrongPassword,
                [&] { connect(ZEFDBConnectInfo::OpenV3, ZEFDBConnectInfo::ReadWrite, password("zef8dbfl1")); });
}

TEST_F(ManagerTest, TwoManagersShareTablesAndOnlyTheLastHonoursTheDeleteFlag) {
  struct Case {
    bool flagFirst, flagSecond;
    bool filesRemain;
  };
  // In the first case only the manager that leaves first is flagged and the files stay; in the
  // second only the last one is flagged and they go. The flag belongs to the manager, not to the
  // shared table.
  for (const Case& c : {Case{true, false, true}, Case{false, true, false}}) {
    SCOPED_TRACE(c.flagFirst);
    auto first = connect(ZEFDBConnectInfo::CreateV3);
    auto second = connect(ZEFDBConnectInfo::OpenV3);
    ZEFASNKeyRecord key = zeftest::keyRecord("shared", 7);
    first->insertKey(key);
    // The record went in through the other manager, so finding it by its ID shows that both work
    // on one storage and not on separate views of the file.
    std::unique_ptr<ZEFASNKeyRecord> found(second->getKeyByIndex(ZEFDBKeyKind::RecordID, key.getRecordID()));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(labelOf(*found), "shared");

    if (c.flagFirst) first->deleteDBOnDisconnect();
    if (c.flagSecond) second->deleteDBOnDisconnect();
    // With a second manager still connected, the tables must outlive this one even if it asked for
    // deletion, and the count below must still work.
    first.reset();
    EXPECT_TRUE(fileExists(keyFile()));
    EXPECT_EQ(second->getKeyCountByIndex(ZEFDBKeyKind::Label, ZEFASNLabelString(ZEFString("shared"))), 1u);
    second.reset();
    for (const std::string& f : {keyFile(), keyPairFile(), crlFile()}) EXPECT_EQ(fileExists(f), c.filesRemain) << f;
    // The first case leaves its files behind on purpose, and the create of the second case would
    // be refused if they stayed.
    for (const std::string& f : {keyFile(), keyPairFile(), crlFile()}) (void)std::remove(f.c_str());  // any left
  }
}

// Names are those of the files the file system opens: ".." after a link
// leads where the link points, so a path through a link names the same
// table as the plain path (one shared storage, the label the real path);
// two names of one file (a key-pair file that is a link to the key file)
// are refused at once instead of as a file held by another.
TEST_F(ManagerTest, TableNamesFollowTheFileSystemAndOneFileIsOneTable) {
  const std::string real = dir.file("real");
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  // The link points to this inner directory, so that ".." behind the link leads to real. Folding
  // the text of dir/link/../db would give dir/db, a different place from dir/real/db.
  ASSERT_EQ(::mkdir((real + "/inner").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((real + "/inner").c_str(), dir.file("link").c_str()), 0);
  const std::string viaLink = dir.file("link") + "/../db";  // the file system: real/db
  {
    auto created =
        std::make_unique<FileDBManager>(*fileInfo(ZEFDBConnectInfo::CreateV3, 1, password("db secret"), viaLink));
    EXPECT_TRUE(fileExists(real + "/db" + kKeySuffix));
    // The temporary directory may itself be reached through a link, so the expected label is built
    // from the resolved path. realpath allocates the result, hence the free below.
    char* resolved = ::realpath(real.c_str(), nullptr);
    ASSERT_NE(resolved, nullptr);
    EXPECT_EQ(created->getDBLabel().str(), std::string(resolved) + "/db" + kKeySuffix);
    std::free(resolved);
    auto plain =
        std::make_unique<FileDBManager>(*fileInfo(ZEFDBConnectInfo::OpenV3, 1, password("db secret"), real + "/db"));
    // Two managers with three tables each give three entries, not six, because the map goes by the
    // resolved file and counts its users: here 2, one for each manager.
    ASSERT_EQ(FileDBStorage::fileMap.size(), 3u) << "one storage per table for both names";
    EXPECT_EQ(FileDBStorage::fileMap.begin()->second.referenceCount, 2u);
    // A hard link is another name of the open key file.
    ASSERT_EQ(::link((real + "/db" + kKeySuffix).c_str(), (real + "/other" + kKeySuffix).c_str()), 0);
    // Path resolution cannot unmask a hard link, since both names are real. The refusal has to
    // come from recognising the file itself, and it must leave the three open tables registered as
    // they were.
    expectDBError(zef_err::kFileOpen, [&] {
      FileDBManager m(*fileInfo(ZEFDBConnectInfo::OpenV3, 1, password("db secret"), real + "/other"));
    });
    EXPECT_EQ(FileDBStorage::fileMap.size(), 3u);
  }

  const std::string linked = real + "/db";
  (void)std::remove((linked + kKeyPairSuffix).c_str());  // the link below fails if it stays
  // Now two tables of one database lead to the same file: opening the key-pair table resolves to
  // the key file that the same connection already uses.
  ASSERT_EQ(::symlink((linked + kKeySuffix).c_str(), (linked + kKeyPairSuffix).c_str()), 0);
  expectDBError(zef_err::kFileOpen,
                [&] { FileDBManager m(*fileInfo(ZEFDBConnectInfo::OpenV3, 1, password("db secret"), linked)); });
  EXPECT_TRUE(FileDBStorage::fileMap.empty());
}

TEST_F(ManagerTest, DuplicateOfAFileManagerSharesTablesAndTheDeleteFlag) {
  auto m = connect(ZEFDBConnectInfo::CreateV3);
  // The flag is set before the duplicate is made, and the duplicate takes it over. It never asks
  // for deletion itself, yet the files vanish when it goes as the last user.
  m->deleteDBOnDisconnect();
  std::unique_ptr<ZEFDBManager> d(m->duplicate());
  ASSERT_TRUE(d->isKindOf("FileDBManager"));
  EXPECT_TRUE(d->isKeyPairEnabled());
  EXPECT_TRUE(d->isCRLEnabled());
  ZEFASNCRLRecord crl = zeftest::crlRecord("crl", 1);
  d->insertCRL(crl);
  EXPECT_EQ(m->getCRLCountByIndex(ZEFDBCRLKind::Label, ZEFASNLabelString(ZEFString("crl"))), 1u);
  // The original is flagged too, but the duplicate still holds the tables, so nothing may be
  // deleted yet.
  m.reset();
  EXPECT_TRUE(fileExists(crlFile()));
  d.reset();
  EXPECT_FALSE(fileExists(keyFile()));
  EXPECT_FALSE(fileExists(crlFile()));
}

// A manager over a string keeps its keys in the caller's image. Its key-pair and CRL tables have
// no file to share, so a duplicate gets copies that go separate ways from then on.
TEST_F(ManagerTest, DuplicateOfAStringManagerCopiesKeyPairAndCRLTables) {
  ZEFString image;
  ZEFDBConnectInfo::STRING info(ZEFConstString("memory"), image, password("pw"), ZEFDBConnectInfo::CreateV3,
                                ZEFDBConnectInfo::ReadWrite);
  FileDBManager m(info);
  EXPECT_TRUE(m.isKeyPairEnabled());
  EXPECT_TRUE(m.isCRLEnabled());
  // Without a key file there is no path for the label to fall back to, so it is empty.
  EXPECT_EQ(m.getDBLabel(), ZEFString());
  ZEFASNCRLRecord first = zeftest::crlRecord("first", 1);
  // Inserted before the duplication, so the duplicate must have it; the second CRL comes after it
  // and must stay invisible to the original.
  m.insertCRL(first);

  std::unique_ptr<ZEFDBManager> d(m.duplicate());
  const ZEFASNLabelString firstLabel(ZEFString("first")), secondLabel(ZEFString("second"));
  EXPECT_EQ(d->getCRLCountByIndex(ZEFDBCRLKind::Label, firstLabel), 1u);
  ZEFASNCRLRecord second = zeftest::crlRecord("second", 2);
  d->insertCRL(second);
  EXPECT_EQ(d->getCRLCountByIndex(ZEFDBCRLKind::Label, secondLabel), 1u);
  EXPECT_EQ(m.getCRLCountByIndex(ZEFDBCRLKind::Label, secondLabel), 0u);
}

// Regression: a duplicate of a STRING manager had a second key storage over
// the caller's image; inserting through both left an image that no longer
// opened (each storage wrote its own header and knew only its own slots).
TEST_F(ManagerTest, DuplicatesOverOneImageWriteItTogether) {
  ZEFString image;
  ZEFDBConnectInfo::STRING info(ZEFConstString("memory"), image, password("pw"), ZEFDBConnectInfo::CreateV3,
                                ZEFDBConnectInfo::ReadWrite);
  {
    auto m = std::make_unique<FileDBManager>(info);
    std::unique_ptr<ZEFDBManager> d(m->duplicate());
    ZEFASNKeyRecord a = zeftest::keyRecord("a", 1), b = zeftest::keyRecord("b", 2);
    m->insertKey(a);
    d->insertKey(b);
    m.reset();  // either may go first; the other keeps working
    ZEFASNKeyRecord c = zeftest::keyRecord("c", 3);
    // This write comes after the manager that was given the image is gone, so the shared key
    // storage has to live until its last user leaves.
    d->insertKey(c);
  }
  // The reopening starts from nothing but the caller's string, so it sees exactly what the two
  // managers left there.
  ZEFDBConnectInfo::STRING reopen(ZEFConstString("memory"), image, password("pw"), ZEFDBConnectInfo::OpenV3,
                                  ZEFDBConnectInfo::ReadWrite);
  FileDBManager again(reopen);
  // The count must cover a, b and c: one insert from each manager and one after the first was
  // gone. The value 0 does not narrow the result, because the kind All takes in the whole table.
  EXPECT_EQ(again.getKeyCountByIndex(ZEFDBKeyKind::All, ZEFASNInteger(0)), 3u);
}

TEST_F(ManagerTest, DescriptionOfAnotherKindIsRefused) {
  // An OBJECT description is neither a FILE nor a STRING, the two kinds the manager connects to
  // elsewhere in these tests, so the constructor must throw instead of treating it as one of them.
  ZEFDBConnectInfo::OBJECT info(ZEFConstString("object"), password("pw"), ZEFDBConnectInfo::OpenV3,
                                ZEFDBConnectInfo::ReadWrite);
  expectDBError(
      zef_err::kInvalidArgument, [&] { FileDBManager m(info); }, "connect info type unknown");
}

TEST_F(ManagerTest, FactoryMakesManagersAndRefusesNull) {
  expectDBError(
      zef_err::kInvalidArgument, [] { libraryFunction(nullptr); }, "args cannot be NULL");
  auto info = fileInfo(ZEFDBConnectInfo::CreateV3);
  // The caller owns what the factory returns, so it goes straight into a unique_ptr.
  std::unique_ptr<ZEFDBManager> m(static_cast<ZEFDBManager*>(libraryFunction(info.get())));
  EXPECT_TRUE(m->isKindOf("FileDBManager"));
  // The manager answers for its base class as well as for its own name, while getTypeName gives
  // only the most derived one.
  EXPECT_TRUE(m->isKindOf(ZEFDBManager::getClassName()));
  EXPECT_EQ(m->getTypeName(), ZEFString("FileDBManager"));
}

}  // namespace
}  // namespace zefmgr
