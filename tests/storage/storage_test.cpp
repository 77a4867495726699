// Table storages: creation, version recognition, sharing, record operations,
// identifiers, growth and compaction, over disk files and string images.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <functional>

#include "filedbkeptcopy.h"
#include "storagefixture.h"

using namespace zeftest;

namespace {

// Each test gets its own TempDir. Storages are locals of the test body, so they disconnect, and
// compact if slots were deleted, before the fixture removes the directory they write to.
class StorageTest : public ::testing::Test {
 protected:
  std::string path(const std::string& suffix = ".keydb") const { return dir.file("db" + suffix); }
  std::string bytes(const std::string& p) const { return readFile(p); }

  // Creates the table and connects with the same connect info. Connect type 0 gives a version-3
  // file and 2 a version-4 one, while v6 gives version 6 whatever the type. Call it once per test,
  // since newFile refuses a path that exists.
  Held<FileDBKeyStorage> newKeys(int connectType = 0, bool v6 = false) {
    auto d = fileInfo(dir.file("db"), connectType, 1, "secret", v6);
    FileDBKeyStorage::newFile(*d, ZEFString(path()));
    return connect<FileDBKeyStorage>(*d, path());
  }
  // Connects to the table that newKeys or craftTable left at path(). Access 1 is read-write and 0
  // read-only. The default connect type 1 accepts versions 3, 4 and 6, so tests can reopen a table
  // without saying how it was made.
  Held<FileDBKeyStorage> openKeys(int access = 1, const std::string& password = "secret", int connectType = 1) {
    auto d = fileInfo(dir.file("db"), connectType, access, password);
    return connect<FileDBKeyStorage>(*d, path());
  }

  TempDir dir;
};

ZEFASNInteger id(uint32_t v) { return ZEFDBUtility::recordIDToASN(v); }
// Lookups take keys as ASN.1 objects, and the object's type must suit the index kind: an integer
// passed to the label index makes the lookup throw.
ZEFASNLabelString label(const std::string& s) { return ZEFASNLabelString(ZEFString(s)); }
std::string labelOf(const ZEFASNRecord& r) { return r.getLabel().getValue().str(); }

TEST_F(StorageTest, NewFilesHaveTheGeometryOfTheirVersion) {
  struct Case {
    int connectType;
    bool v6;
    size_t size;
    int major;
  };
  // Connect types 0 and 1 create version 3 with an 80-byte header, 2 and 3 create version 4 with
  // 88 bytes, and the v6 flag overrides the type and gives 144. An empty table is its header
  // alone, so the file size shows the header size.
  const Case cases[] = {{0, false, 80, 3}, {1, false, 80, 3}, {2, false, 88, 4}, {3, false, 88, 4}, {0, true, 144, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "connect type " << c.connectType << " v6 " << c.v6);
    TempDir d;
    auto info = fileInfo(d.file("db"), c.connectType, 1, "secret", c.v6);
    FileDBKeyStorage::newFile(*info, ZEFString(d.file("db.keydb")));
    FileDBKeyPairStorage::newFile(*info, ZEFString(d.file("db.reqdb")));
    FileDBCRLStorage::newFile(*info, ZEFString(d.file("db.crldb")));
    const std::string keys = readFile(d.file("db.keydb"));
    ASSERT_EQ(keys.size(), c.size);
    EXPECT_EQ(keys.substr(0, 2), "7H");
    EXPECT_EQ(keys[2], c.major);
    EXPECT_EQ(keys[3], 2);  // minor version of a key file
    // The explicit length 8 keeps the closing zero byte in the expected string; without it the
    // string would end after seven characters and the comparison would fail.
    EXPECT_EQ(keys.substr(8, 8), std::string("X509KEY\0", 8));
    EXPECT_EQ(be32(keys, 16), 5000u);  // record length
    EXPECT_EQ(be32(keys, 20), 0u);     // records allocated
    // Thirteen bytes from offset 3: the minor version 1, four zero bytes, then the eight-byte type
    // name at offset 8. Key files differ here, with minor version 2.
    EXPECT_EQ(readFile(d.file("db.reqdb")).substr(3, 13), std::string("\x01\0\0\0\0X509KYP\0", 13));
    EXPECT_EQ(readFile(d.file("db.crldb")).substr(3, 13), std::string("\x01\0\0\0\0X509CRL\0", 13));
    // The expression gives connect type 1 for a version-3 file and 3 for versions 4 and 6. Type 3
    // would refuse the version-3 file with kBadVersion.
    auto opened = connect<FileDBKeyStorage>(*fileInfo(d.file("db"), 3 - (c.major == 3 ? 2 : 0)), d.file("db.keydb"));
    EXPECT_EQ(opened->getMajorVersion(), c.major);
  }
}

TEST_F(StorageTest, NewFileRefusesAnExistingFileAndLeavesItAlone) {
  writeFile(path(), "precious");
  auto d = fileInfo(dir.file("db"), 0);
  // The eight bytes in place are no table at all, so the refusal rests on the file's existence and
  // not on what it holds.
  EXPECT_EQ(codeOf([&] { FileDBKeyStorage::newFile(*d, ZEFString(path())); }), zef_err::kFileExists);
  EXPECT_EQ(bytes(path()), "precious");
}

TEST_F(StorageTest, VersionRecognitionWritesItsTraceMessages) {
  struct Case {
    int connectType;
    bool v6;
    bool v3Message, v4Message;
  };
  // Recognition tries version 3, then 4, then 6, and traces each attempt that fails. A version-3
  // file therefore leaves no message, a version-4 file the first one, and a version-6 file both.
  const Case cases[] = {{0, false, false, false}, {2, false, true, false}, {2, true, true, true}};
  for (const Case& c : cases) {
    TempDir d;
    auto info = fileInfo(d.file("db"), c.connectType, 1, "secret", c.v6);
    FileDBKeyStorage::newFile(*info, ZEFString(d.file("db.keydb")));
    // Capturing starts after newFile, so the text holds what the connect traced and nothing from
    // the creation.
    TraceCapture trace;
    auto s = connect<FileDBKeyStorage>(*fileInfo(d.file("db")), d.file("db.keydb"));
    const std::string text = trace.text();
    EXPECT_EQ(text.find("Exception attaching to V3 KDB.") != std::string::npos, c.v3Message);
    EXPECT_EQ(text.find("Exception attaching to V4 KDB.") != std::string::npos, c.v4Message);
  }
}

TEST_F(StorageTest, DamagedOrForeignFilesAreRefusedWithTheirCodes) {
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    int connectType;
    const char* password;
    long code;
    bool version3 = false;  // an empty version-3 file (80 bytes, shorter than other headers)
  };
  // The header is proved with the password, so a changed field looks the same as a wrong password.
  // Flipping bit 0 of byte 17 turns the record length 5000 (0x00001388) into 70536 (0x00011388),
  // and the code is kWrongPassword. Magic and version are judged before that and have codes of
  // their own.
  const Case cases[] = {
      {"major version 5", [](std::string& b) { b[2] = 5; }, 1, "secret", zef_err::kBadVersion},
      {"bad magic", [](std::string& b) { b[0] = 0x38; }, 1, "secret", zef_err::kBadFile},
      {"one byte appended", [](std::string& b) { b.push_back('\0'); }, 1, "secret", zef_err::kBadContent},
      {"shorter than a header", [](std::string& b) { b.resize(60); }, 1, "secret", zef_err::kFileRead},
      {"wrong password", [](std::string&) {}, 1, "other", zef_err::kWrongPassword},
      {"connect type 3 on version 3", [](std::string&) {}, 3, "secret", zef_err::kBadVersion},
      {"changed record length", [](std::string& b) { b[17] ^= 1; }, 1, "secret", zef_err::kWrongPassword},
      {"bad byte 0 of an empty version-3 table", [](std::string& b) { b[0] = 0; }, 1, "secret", zef_err::kBadFile,
       true},
      {"bad byte 1 of an empty version-3 table", [](std::string& b) { b[1] = 0x36; }, 1, "secret", zef_err::kBadFile,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    const std::string p = d.file("db.keydb");
    // A version-6 file, long enough for every version's header reading,
    // except where the case needs version 3.
    const bool v3 = c.connectType == 3 || c.version3;
    FileDBKeyStorage::newFile(*fileInfo(d.file("db"), 0, 1, "secret", !v3), ZEFString(p));
    std::string b = readFile(p);
    c.damage(b);
    writeFile(p, b);
    EXPECT_EQ(codeOf([&] { connect<FileDBKeyStorage>(*fileInfo(d.file("db"), c.connectType, 1, c.password), p); }),
              c.code);
    // A failed connect must leave no entry in the shared map, or a later connect to the same path
    // would find a storage that was never fully opened.
    EXPECT_TRUE(FileDBStorage::fileMap.empty());
  }
}

// Headers that the password proves but whose geometry the file does not
// bear: the codes are those of the checks in their order (the database
// hash reads every slot, then the size is compared, then the slots are
// decoded), even though the size is looked at first to spare the reading.
TEST_F(StorageTest, GeometryFaultsGiveTheCodesOfTheOrderOfChecks) {
  const ZEFASNKeyRecord a = keyRecord("a", 1), b = keyRecord("b", 2);
  // Worked for version 4 with two slots: a sound file has 88 + 2 * 5000 = 10088 bytes. At 10087
  // the hash runs out of bytes and gives kFileRead; at 10089 the hash passes and the size
  // comparison gives kBadContent. With record length 0 the expected size is the bare header, so
  // two slots pass both checks and fail in decoding, unless an extra byte makes the size check
  // fail first.
  struct Case {
    const char* what;
    int version;
    uint32_t recordLength;
    size_t slots;
    long cut;  // bytes cut off the end (negative: appended)
    long code;
  } cases[] = {
      {"one byte short of its slots", 4, 5000, 2, 1, zef_err::kFileRead},
      {"a whole slot short", 3, 5000, 2, 5000, zef_err::kFileRead},
      {"shorter than its first slot", 6, 5000, 1, 4000, zef_err::kFileRead},
      {"one byte past its slots", 4, 5000, 2, -1, zef_err::kBadContent},
      {"record length 0 with slots", 4, 0, 2, 0, zef_err::kInvalidArgument},
      {"record length 0, a byte past the header", 3, 0, 2, -1, zef_err::kBadContent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<CraftedSlot> slots = {keySlot(a, 1, 1), keySlot(b, 2, 2)};
    // Cuts the two crafted slots down to the number the case asks for; the header that craftTable
    // writes then counts just these.
    slots.resize(c.slots);
    craftTable(path(), c.version, "X509KEY", 2, slots, c.recordLength);
    std::string bytes = readFile(path());
    if (c.cut >= 0) {
      bytes.resize(bytes.size() - size_t(c.cut));
    } else {
      bytes.append(size_t(-c.cut), '\0');
    }
    writeFile(path(), bytes);
    EXPECT_EQ(codeOf([&] { connect<FileDBKeyStorage>(*fileInfo(dir.file("db")), path()); }), c.code);
    EXPECT_TRUE(FileDBStorage::fileMap.empty());
    (void)std::remove(path().c_str());  // the next case writes it anew
  }
}

// Peak resident memory of this process in bytes (VmHWM), 0 when unknown.
uint64_t peakResidentBytes() {
  const std::string status = readFile("/proc/self/status");
  const size_t at = status.find("VmHWM:");
  // The figure follows the six characters of "VmHWM:". stoull skips the blanks before it and stops
  // at the unit, which is kB, hence the factor 1024.
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 6)) * 1024;
}

// An empty table claims a record length that no slot bears out yet: the
// first insert writes a slot of that length without holding record buffers
// of it (only the database hash, which reads the written slot, does).
TEST_F(StorageTest, FirstInsertIntoAnEmptyTableDoesNotHoldItsRecordLength) {
  constexpr uint32_t kLength = 64u << 20;
  craftTable(path(), 4, "X509KEY", 2, {}, kLength);
  auto s = connect<FileDBKeyStorage>(*fileInfo(dir.file("db")), path());
  ZEFASNKeyRecord r = keyRecord("big slot", 1);
  // The high-water mark does not fall, so it is read after the connect and just before the insert;
  // the difference is then what the insert added to the peak. Where the mark is unknown both
  // readings are 0 and the memory check passes without testing anything.
  const uint64_t before = peakResidentBytes();
  s->insertRecord(r);
  const uint64_t grown = peakResidentBytes() - before;
  // The limit is 128 MiB for a slot of 64 MiB. The hash's reading of the slot may take one length;
  // a record buffer of the same length on top would reach the limit.
  EXPECT_LT(grown, 2ull * kLength) << "record buffers of the record length were made";
  EXPECT_EQ(readFile(path()).size(), 88u + kLength);
  std::unique_ptr<ZEFASNKeyRecord> back(s->getRecordByIndex(UniqueIndexKind{1}, r.getLabel()));
  ASSERT_TRUE(back);
  // The insert writes the new identifier into r, so the stored record and r compare equal in full,
  // identifier included.
  EXPECT_EQ(back->getDER(), r.getDER());
}

// A record length beyond what any growth gives, on a table without slots
// (a crafted or damaged header): the first insert is refused and writes
// nothing, since its slot would have to be held in memory whole.
TEST_F(StorageTest, FirstInsertRefusesAnUnprovenHugeRecordLength) {
  craftTable(path(), 6, "X509KEY", 2, {}, 300u << 20);
  auto s = connect<FileDBKeyStorage>(*fileInfo(dir.file("db")), path());
  const std::string before = readFile(path());
  ZEFASNKeyRecord r = keyRecord("huge slot", 1);
  EXPECT_EQ(codeOf([&] { s->insertRecord(r); }), zef_err::kFileWrite);
  EXPECT_EQ(readFile(path()), before);
  // The count in memory must stay at 0 too, or the open storage would disagree with its unchanged
  // file.
  EXPECT_EQ(s->getRecordsInUse(), 0u);
}

TEST_F(StorageTest, ConnectionsShareOneStorageAndItsRefusals) {
  auto first = newKeys();
  auto second = openKeys();
  // Both connections hold the same object, so a change made through one is seen by the other, and
  // the map counts users in its single entry.
  EXPECT_EQ(first.s, second.s);
  ASSERT_EQ(FileDBStorage::fileMap.size(), 1u);
  EXPECT_EQ(FileDBStorage::fileMap.begin()->second.referenceCount, 2u);

  // Joining an open storage still checks the password and the table type. The count must remain 2
  // after both refusals: one left too high would keep the storage open after its last user has
  // gone.
  EXPECT_EQ(codeOf([&] { openKeys(1, "other"); }), zef_err::kWrongPassword);
  EXPECT_EQ(codeOf([&] { connect<FileDBCRLStorage>(*fileInfo(dir.file("db")), path()); }), zef_err::kFileOpen);
  EXPECT_EQ(FileDBStorage::fileMap.begin()->second.referenceCount, 2u);

  auto readOnly = openKeys(0);  // read-only may share a read-write storage
  EXPECT_EQ(readOnly.s, first.s);
  second.reset();
  readOnly.reset();
  EXPECT_EQ(FileDBStorage::fileMap.begin()->second.referenceCount, 1u);
  first.reset();
  EXPECT_TRUE(FileDBStorage::fileMap.empty());

  // The map is empty again, so this connection opens the storage read-only. A read-write one
  // cannot join it and gets kFileLocked, the reverse of the sharing allowed above.
  auto ro = openKeys(0);
  EXPECT_EQ(codeOf([&] { openKeys(1); }), zef_err::kFileLocked);
}

TEST_F(StorageTest, InsertAssignsIdentifiersAndAppendsSlots) {
  auto s = newKeys(2);
  ZEFASNKeyRecord a = keyRecord("alpha", 1), b = keyRecord("beta", 2);
  s->insertRecord(a);
  s->insertRecord(b);
  // The insert stores the identifier it chose in the caller's record, which is why insertRecord is
  // given a named, changeable object and not a temporary.
  EXPECT_EQ(ZEFDBUtility::asnToRecordID(a.getRecordID()), 1u);
  EXPECT_EQ(ZEFDBUtility::asnToRecordID(b.getRecordID()), 2u);
  const std::string file = bytes(path());
  ASSERT_EQ(file.size(), 88u + 2 * 5000);
  EXPECT_EQ(be32(file, 20), 2u);
  // A slot starts with a four-byte flag, 1 for a record in use and 2 for a deleted one, followed
  // by the four-byte identifier, both big-endian.
  EXPECT_EQ(be32(file, 88), 1u);      // flag
  EXPECT_EQ(be32(file, 88 + 4), 1u);  // identifier
  EXPECT_EQ(be32(file, 5088 + 4), 2u);
  // The second slot starts at 88 + 5000 = 5088. The cast selects the overload that takes a file
  // offset, as opposed to the one that takes an iterator.
  std::unique_ptr<ZEFASNKeyRecord> got(s->getRecordAt(uint64_t(5088)));
  ASSERT_TRUE(got);
  EXPECT_EQ(labelOf(*got), "beta");
}

// Every lookup kind of the key table, over a disk file and a string image.
TEST_F(StorageTest, KeyLookupsByEveryKindOnDiskAndInMemory) {
  for (bool inMemory : {false, true}) {
    SCOPED_TRACE(inMemory ? "string image" : "disk file");
    TempDir d;
    // The image is declared before the storage and so outlives it; the disconnect at the end of
    // the loop body may still write to it.
    ZEFString image;
    std::unique_ptr<ZEFDBConnectInfo> info = inMemory ? stringInfo(image, 2) : fileInfo(d.file("db"), 2);
    const std::string p = inMemory ? "" : d.file("db.keydb");
    FileDBKeyStorage::newFile(*info, ZEFString(p));
    auto s = connect<FileDBKeyStorage>(*info, p);
    ZEFASNKeyRecord a = keyRecord("alpha", 10), b = keyRecord("beta", 11);
    s->insertRecord(a);
    s->insertRecord(b);
    const ZEFASNCertificate& cert = b.getCertificate();

    // Lookups return a record the caller owns, or null when nothing matches. The lambda frees it
    // and turns null into "-", which no label here uses.
    auto labelOfUnique = [&](uint32_t kind, const ZEFASNObject& key) {
      std::unique_ptr<ZEFASNKeyRecord> r(s->getRecordByIndex(UniqueIndexKind{kind}, key));
      return r ? labelOf(*r) : std::string("-");
    };
    EXPECT_EQ(labelOfUnique(0, id(2)), "beta");
    EXPECT_EQ(labelOfUnique(0, id(3)), "-");
    EXPECT_EQ(labelOfUnique(1, label("alpha")), "alpha");
    EXPECT_EQ(labelOfUnique(1, label("gamma")), "-");
    // The remaining unique kinds of a key table look a certificate up by its signature value (2),
    // by its signed part (3) and by issuer with serial number (4).
    EXPECT_EQ(labelOfUnique(2, cert.getSignatureValue()), "beta");
    EXPECT_EQ(labelOfUnique(3, cert.getTBSCertificate()), "beta");
    EXPECT_EQ(labelOfUnique(4, ZEFASNUtility::getIssuerAndSerialNumber(cert)), "beta");
    EXPECT_EQ(s->getRecordCountByIndex(UniqueIndexKind{1}, label("beta")), 1u);

    // Both certificates share the test key: one public key, two subjects.
    std::unique_ptr<ZEFASNKeyRecordContainer> all(s->getRecordByIndex(MultiIndexKind{0}, id(0)));
    // Multi kind 0 matches the whole table whatever key is passed; the 0 given as identifier is
    // not looked for. The records come in slot order.
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ(labelOf((*all)[0]), "alpha");
    std::unique_ptr<ZEFASNKeyRecordContainer> bySubject(s->getRecordByIndex(MultiIndexKind{1}, cert.getSubject()));
    ASSERT_EQ(bySubject->size(), 1u);
    EXPECT_EQ(labelOf((*bySubject)[0]), "beta");
    EXPECT_EQ(s->getRecordCountByIndex(MultiIndexKind{2}, cert.getSubjectPublicKeyInfo()), 2u);

    // (deleted should a lookup return where it should throw)
    EXPECT_EQ(codeOf([&] { delete s->getRecordByIndex(UniqueIndexKind{5}, id(1)); }), zef_err::kInvalidArgument);
    EXPECT_EQ(codeOf([&] { delete s->getRecordByIndex(MultiIndexKind{3}, id(1)); }), zef_err::kInvalidArgument);
    // The kind exists but an integer is no label. Just the failure is checked here, not its code;
    // codeOf gives 0 when nothing is thrown.
    EXPECT_NE(codeOf([&] { delete s->getRecordByIndex(UniqueIndexKind{1}, id(1)); }), 0);  // wrong object type
  }
}

TEST_F(StorageTest, RecordsReadBackAfterReconnect) {
  {
    // The block ends the connection, so the records below are read from the file and not from what
    // the first storage held in memory.
    auto s = newKeys(0, true);
    for (int i = 0; i < 5; ++i) {
      ZEFASNKeyRecord r = keyRecord("k" + std::to_string(i), 100 + i);
      s->insertRecord(r);
    }
  }
  auto s = openKeys();
  FileDBIterator it(FileDBKeyStorage::getClassName());
  int n = 0;
  // getRecordAt does not move the iterator. The loop must raise slotNumber itself, or it would
  // read the first slot forever; a null past the last slot ends it.
  while (std::unique_ptr<ZEFASNKeyRecord> r{s->getRecordAt(it)}) {
    EXPECT_EQ(labelOf(*r), "k" + std::to_string(n));
    EXPECT_EQ(ZEFDBUtility::asnToRecordID(r->getRecordID()), uint32_t(n + 1));
    ++n;
    ++it.slotNumber;
  }
  EXPECT_EQ(n, 5);
}

// A refused operation leaves the file byte for byte as it was.
TEST_F(StorageTest, RefusedOperationsChangeNothing) {
  auto s = newKeys(2);
  ZEFASNKeyRecord a = keyRecord("alpha", 1), b = keyRecord("beta", 2);
  s->insertRecord(a);
  s->insertRecord(b);
  const std::string before = bytes(path());

  // The index kind decides which record an update hits. With b relabelled "alpha", kind 0 finds
  // record 2 by identifier and clashes with the label of record 1. Kind 1 finds record 1 by that
  // label, so the label is its own, and the clash is with the certificate of record 2.
  struct Case {
    const char* what;
    std::function<void()> op;
    long code;
  };
  // One case per line or two, each change on the line of its name.
  // clang-format off
  const Case cases[] = {
      {"duplicate label", [&] { ZEFASNKeyRecord r = keyRecord("alpha", 3); s->insertRecord(r); },
       zef_err::kDuplicateLabel},
      {"duplicate certificate", [&] { ZEFASNKeyRecord r = a; r.setLabel(label("other")); s->insertRecord(r); },
       zef_err::kDuplicateSignature},
      {"update to another record's label",
       [&] { ZEFASNKeyRecord r = b; r.setLabel(label("alpha")); s->updateRecordByIndex(UniqueIndexKind{0}, r); },
       zef_err::kDuplicateLabel},
      {"update to another record's certificate",
       [&] { ZEFASNKeyRecord r = b; r.setLabel(label("alpha")); s->updateRecordByIndex(UniqueIndexKind{1}, r); },
       zef_err::kDuplicateSignature},
      {"update matching nothing",
       [&] { ZEFASNKeyRecord r = keyRecord("nobody", 9); s->updateRecordByIndex(UniqueIndexKind{1}, r); },
       zef_err::kNoMatchingRecord},
      {"update by an unknown kind", [&] { ZEFASNKeyRecord r = a; s->updateRecordByIndex(UniqueIndexKind{5}, r); },
       zef_err::kInvalidArgument},
      {"delete by an unknown kind", [&] { s->deleteRecordByIndex(UniqueIndexKind{7}, id(1)); },
       zef_err::kInvalidArgument},
      {"multi delete by an unknown kind", [&] { s->deleteRecordByIndex(MultiIndexKind{3}, id(1)); },
       zef_err::kInvalidArgument},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(codeOf(c.op), c.code);
    EXPECT_EQ(bytes(path()), before);
  }
  // A delete that matches nothing is no error: the unique form returns false and the multi form 0,
  // whereas an update without a match throws kNoMatchingRecord.
  EXPECT_FALSE(s->deleteRecordByIndex(UniqueIndexKind{0}, id(42)));
  EXPECT_EQ(s->deleteRecordByIndex(MultiIndexKind{1}, keyRecord("x", 77).getCertificate().getSubject()), 0u);
  EXPECT_EQ(bytes(path()), before);

  // Updating a record with its own unchanged label succeeds.
  ZEFASNKeyRecord same = a;
  // The duplicate checks must leave out the record being updated, since its label and certificate
  // are already in the indexes. The changed flag makes this an update with new content.
  same.setFlags(ZEFASNKeyRecord::Trusted);
  s->updateRecordByIndex(UniqueIndexKind{1}, same);
  EXPECT_EQ(ZEFDBUtility::asnToRecordID(same.getRecordID()), 1u);
}

TEST_F(StorageTest, KeyIdentifiersAreRenumberedAtConnect) {
  const ZEFASNKeyRecord r5 = keyRecord("five", 5), r3 = keyRecord("three", 3), r9 = keyRecord("nine", 9);
  // Identifiers must rise in slot order. After 5 the 3 is not above the highest so far and becomes
  // 6; the 9 is above 6 and stays. The table then reads 5, 6, 9.
  craftTable(path(), 4, "X509KEY", 2, {keySlot(r5, 5, 5), keySlot(r3, 3, 3), keySlot(r9, 9, 9)});
  TraceCapture trace;
  auto s = openKeys();
  EXPECT_NE(trace.text().find("badRecordIdCount detected"), std::string::npos);
  for (auto [kind, want] : {std::pair<uint32_t, const char*>{5, "five"}, {6, "three"}, {9, "nine"}}) {
    std::unique_ptr<ZEFASNKeyRecord> r(s->getRecordByIndex(UniqueIndexKind{0}, id(kind)));
    ASSERT_TRUE(r) << kind;
    EXPECT_EQ(labelOf(*r), want);
  }
  ZEFASNKeyRecord next = keyRecord("ten", 10);
  // The next identifier is one above the highest after renumbering, so 10, not the number of
  // records plus one.
  s->insertRecord(next);
  EXPECT_EQ(ZEFDBUtility::asnToRecordID(next.getRecordID()), 10u);
}

TEST_F(StorageTest, CRLIdentifiersAreKeptAsTheyStand) {
  const std::string p = path(".crldb");
  // The same order 5, 3, 9 that a key table renumbers. Here the identifiers stand, so 3 still
  // finds its record, and the next one given out is again the highest plus one.
  craftTable(p, 3, "X509CRL", 1,
             {crlSlot(crlRecord("five", 5), 5), crlSlot(crlRecord("three", 3), 3), crlSlot(crlRecord("nine", 9), 9)});
  TraceCapture trace;
  auto s = connect<FileDBCRLStorage>(*fileInfo(dir.file("db")), p);
  EXPECT_EQ(trace.text().find("badRecordIdCount detected"), std::string::npos);
  std::unique_ptr<ZEFASNCRLRecord> three(s->getRecordByIndex(UniqueIndexKind{0}, id(3)));
  ASSERT_TRUE(three);
  EXPECT_EQ(labelOf(*three), "three");
  ZEFASNCRLRecord next = crlRecord("ten", 10);
  s->insertRecord(next);
  EXPECT_EQ(ZEFDBUtility::asnToRecordID(next.getRecordID()), 10u);
}

TEST_F(StorageTest, InsertAfterTheLastIdentifierIsRefused) {
  // The highest 32-bit identifier is taken, so adding one would wrap to 0. The insert has to
  // refuse before it writes anything.
  craftTable(path(), 4, "X509KEY", 2, {keySlot(keyRecord("last", 1), 0xFFFFFFFFu, 0xFFFFFFFFu)});
  auto s = openKeys();
  const std::string before = bytes(path());
  ZEFASNKeyRecord r = keyRecord("more", 2);
  // Caught by hand because codeOf gives the code alone, and the message is checked here as well.
  try {
    s->insertRecord(r);
    FAIL() << "insert accepted";
  } catch (const ZEFDBException& e) {
    EXPECT_EQ(e.getError(), zef_err::kRecordIDRollover);
    EXPECT_EQ(e.getMessage(), "recordID rollover");
  }
  EXPECT_EQ(bytes(path()), before);
}

TEST_F(StorageTest, TheHighestIdentifierIsGivenOutAgainAfterDeleteAndReconnect) {
  {
    auto s = newKeys();
    for (int i = 1; i <= 3; ++i) {
      ZEFASNKeyRecord r = keyRecord("r" + std::to_string(i), i);
      s->insertRecord(r);
    }
    // Deleting the highest record and closing the block compacts it away. The next connect sees 2
    // as the highest identifier and hands out 3 again, so an identifier does not name one record
    // for good.
    EXPECT_TRUE(s->deleteRecordByIndex(UniqueIndexKind{0}, id(3)));
  }
  auto s = openKeys();
  ZEFASNKeyRecord r = keyRecord("again", 4);
  s->insertRecord(r);
  EXPECT_EQ(ZEFDBUtility::asnToRecordID(r.getRecordID()), 3u);
}

TEST_F(StorageTest, UpdateThatNoLongerFitsGrowsTheRecordLength) {
  auto s = newKeys(2);
  ZEFASNKeyRecord a = keyRecord("alpha", 1), b = keyRecord("beta", 2);
  s->insertRecord(a);
  s->insertRecord(b);
  // A certificate about 5500 bytes long: the slot must grow to 6000.
  ZEFASNKeyRecord bigger = keyRecord("beta", 2, 5300);
  // The record is matched by its label "beta". A longer slot means a new length for the whole
  // table, so both slots move to a 6000-byte spacing and the second now starts at 88 + 6000.
  s->updateRecordByIndex(UniqueIndexKind{1}, bigger);
  EXPECT_EQ(ZEFDBUtility::asnToRecordID(bigger.getRecordID()), 2u);
  EXPECT_EQ(s->getRecordLength(), 6000u);
  const std::string file = bytes(path());
  ASSERT_EQ(file.size(), 88u + 2 * 6000);
  EXPECT_EQ(be32(file, 88 + 6000 + 4), 2u);  // same slot
  // The first slot keeps its bytes and is padded with zero bytes.
  EXPECT_EQ(file.substr(88 + 5000, 1000), std::string(1000, '\0'));
  // Reconnecting checks the header, the database hash and the slots of the rewritten file, which
  // the open storage would not show to be wrong.
  s.reset();
  auto again = openKeys();
  std::unique_ptr<ZEFASNKeyRecord> r(again->getRecordByIndex(UniqueIndexKind{0}, id(2)));
  ASSERT_TRUE(r);
  EXPECT_EQ(ZEFASNUtility::getDEREncoding(r->getCertificate()), ZEFASNUtility::getDEREncoding(bigger.getCertificate()));
  // A kept copy stands beside the table while it is rewritten. One left after a finished growth
  // would look like the trace of an interrupted rewrite at a later open.
  EXPECT_FALSE(fileExists(path() + FileDBKeptCopy::kSuffix));
}

TEST_F(StorageTest, DeleteMarksTheSlotAndTheLastDisconnectCompacts) {
  {
    auto s = newKeys(2);
    for (int i = 1; i <= 4; ++i) {
      ZEFASNKeyRecord r = keyRecord("r" + std::to_string(i), i);
      s->insertRecord(r);
    }
    EXPECT_TRUE(s->deleteRecordByIndex(UniqueIndexKind{1}, label("r2")));
    // The first delete took the label out of the index, so a second one finds nothing, even though
    // the slot still lies in the file.
    EXPECT_FALSE(s->deleteRecordByIndex(UniqueIndexKind{1}, label("r2")));
    const std::string file = bytes(path());
    EXPECT_EQ(be32(file, 88 + 5000), 2u);
    // For multi kind 0 the count takes in deleted slots, 4 here, while the lookup returns the 3
    // records still in use. The two agree again after compaction.
    EXPECT_EQ(s->getRecordCountByIndex(MultiIndexKind{0}, id(0)), 4u);
    std::unique_ptr<ZEFASNKeyRecordContainer> all(s->getRecordByIndex(MultiIndexKind{0}, id(0)));
    EXPECT_EQ(all->size(), 3u);
  }
  const std::string file = bytes(path());
  ASSERT_EQ(file.size(), 88u + 3 * 5000);
  EXPECT_EQ(be32(file, 20), 3u);
  // Compaction closes the gap but keeps the order and the identifiers: the record with identifier
  // 3 moves into the second slot and is still found as 3.
  const uint32_t ids[] = {1, 3, 4};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(be32(file, 88 + i * 5000 + 4), ids[i]);
  auto s = openKeys();
  EXPECT_EQ(s->getRecordCountByIndex(MultiIndexKind{0}, id(0)), 3u);
}

TEST_F(StorageTest, MultiDeleteRemovesEveryMatch) {
  auto s = newKeys();
  for (int i = 1; i <= 3; ++i) {
    ZEFASNKeyRecord r = keyRecord("same-subject-" + std::to_string(i), i);
    // keyRecord names the subject after the label; give two of them one subject.
    s->insertRecord(r);
  }
  // Kind 0 matches the whole table, so this one call deletes the three records and returns their
  // number.
  EXPECT_EQ(s->deleteRecordByIndex(MultiIndexKind{0}, id(0)), 3u);
  EXPECT_EQ(s->getRecordCountByIndex(UniqueIndexKind{0}, id(1)), 0u);
}

TEST_F(StorageTest, PasswordExpiryAtTheCurrentSecond) {
  auto s = newKeys();
  EXPECT_FALSE(s->hasPasswordExpired());
  const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  // A password expiring in this very second counts as expired. The clock can only move past the
  // time before the check, so a tick in between does not upset the result.
  s->setPasswordExpirationTime(now);
  EXPECT_TRUE(s->hasPasswordExpired());
  s->setPasswordExpirationTime(now + 3600);
  EXPECT_FALSE(s->hasPasswordExpired());
  s.reset();
  // The expiry time is read back through a new connection, which shows that it was written to the
  // file and not just held in memory.
  EXPECT_EQ(openKeys()->getPasswordExpirationTime(), now + 3600);
}

TEST_F(StorageTest, PasswordChangeNeedsTheOldPassword) {
  auto s = newKeys(2);
  EXPECT_EQ(codeOf([&] { s->setPassword(pw("wrong"), pw("new"), 0); }), zef_err::kWrongPassword);
  // This succeeds only if the refused change above left "secret" in force.
  s->setPassword(pw("secret"), pw("new"), 0);
  ZEFASNKeyRecord r = keyRecord("after", 1);
  // The insert seals the table again, and must do so with the new password; otherwise the
  // reopening with "new" below would fail.
  s->insertRecord(r);
  s.reset();
  EXPECT_EQ(codeOf([&] { openKeys(1, "secret"); }), zef_err::kWrongPassword);
  EXPECT_EQ(openKeys(1, "new")->getRecordCountByIndex(MultiIndexKind{0}, id(0)), 1u);
}

TEST_F(StorageTest, OldMinorVersionIsUpgradedOnlyReadWrite) {
  const ZEFASNKeyRecord a = keyRecord("a", 1), b = keyRecord("b", 2);
  const std::string tail = "junk after the fields";
  // A table of minor version 1 with one record in use, one deleted (flag 2), and leftover text
  // that the upgrade has to clear away.
  craftTable(path(), 4, "X509KEY", 1, {keySlot(a, 1, 1), keySlot(b, 2, 2, 2)}, 5000, "secret", tail);
  const std::string original = bytes(path());
  openKeys(0).reset();
  EXPECT_EQ(bytes(path()), original);  // read-only changes nothing

  {
    // The upgrade happens during the connect itself, so the file already shows it while the
    // storage is open. The deleted slot is still there and goes at the disconnect.
    auto s = openKeys(1);
    const std::string file = bytes(path());
    EXPECT_EQ(file[3], 2);  // minor version 2 now
    EXPECT_EQ(file.find(tail), std::string::npos);
  }
  // The deleted slot went at the last disconnect.
  EXPECT_EQ(bytes(path()).size(), 88u + 5000);
}

TEST(KeyPairStorageTest, PublicKeysAreUniqueAndOnlyKindZeroIsMulti) {
  TempDir dir;
  const std::string p = dir.file("db.reqdb");
  auto d = fileInfo(dir.file("db"), 2);
  FileDBKeyPairStorage::newFile(*d, ZEFString(p));
  auto s = connect<FileDBKeyPairStorage>(*d, p);
  ZEFASNKeyPairRecord a = keyPairRecord("a");
  s->insertRecord(a);
  ZEFASNKeyPairRecord sameKey = a;
  // With a new label, the public key is the clash that remains, so the code proves the check on
  // the key.
  sameKey.setLabel(label("b"));
  EXPECT_EQ(codeOf([&] { s->insertRecord(sameKey); }), zef_err::kDuplicatePublicKey);
  ZEFASNKeyPairRecord other = keyPairRecord("c");
  s->insertRecord(other);
  EXPECT_EQ(s->getRecordCountByIndex(UniqueIndexKind{2}, a.getKeyPair().getSubjectPublicKeyInfo()), 1u);
  ZEFASNKeyPairRecord takeover = other;
  // Assigning through the returned reference replaces the key pair inside the record. Its label
  // "c" stays, so the update finds its own record and then meets the key of "a".
  takeover.getKeyPair() = a.getKeyPair();
  EXPECT_EQ(codeOf([&] { s->updateRecordByIndex(UniqueIndexKind{1}, takeover); }), zef_err::kDuplicatePublicKey);
  EXPECT_EQ(codeOf([&] { delete s->getRecordByIndex(MultiIndexKind{1}, id(1)); }), zef_err::kInvalidArgument);
  // Unique kinds of a key pair table end at 2, the public key. Key tables go up to 4 and CRL
  // tables up to 3, so a kind must be read together with its table.
  EXPECT_EQ(codeOf([&] { s->getRecordByIndex(UniqueIndexKind{3}, id(1)); }), zef_err::kInvalidArgument);
}

TEST(CRLStorageTest, CRLsOfOneIssuerAreFoundAndDeletedTogether) {
  TempDir dir;
  const std::string p = dir.file("db.crldb");
  auto d = fileInfo(dir.file("db"), 0);
  FileDBCRLStorage::newFile(*d, ZEFString(p));
  auto s = connect<FileDBCRLStorage>(*d, p);
  ZEFASNCRLRecord first = crlRecord("first", 1), second = crlRecord("second", 2);
  s->insertRecord(first);
  s->insertRecord(second);
  ZEFASNCRLRecord copy = first;
  copy.setLabel(label("copy"));
  EXPECT_EQ(codeOf([&] { s->insertRecord(copy); }), zef_err::kDuplicateSignature);
  const ZEFASNX500Name issuer = first.getCRL().getIssuer();
  // The two CRLs share one issuer, so the issuer is an index with several matches. They come back
  // in the order of their insertion.
  std::unique_ptr<ZEFASNCRLRecordContainer> both(s->getRecordByIndex(MultiIndexKind{1}, issuer));
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ(labelOf((*both)[0]), "first");
  EXPECT_EQ(labelOf((*both)[1]), "second");
  std::unique_ptr<ZEFASNCRLRecord> byTbs(s->getRecordByIndex(UniqueIndexKind{3}, second.getCRL().getTBSCertList()));
  ASSERT_TRUE(byTbs);
  EXPECT_EQ(labelOf(*byTbs), "second");
  EXPECT_EQ(codeOf([&] { s->getRecordByIndex(UniqueIndexKind{4}, id(1)); }), zef_err::kInvalidArgument);
  EXPECT_EQ(s->deleteRecordByIndex(MultiIndexKind{1}, issuer), 2u);
}

TEST(StringImageStorageTest, NewFileKeepsTheBytesAfterTheHeader) {
  ZEFString image(std::string(200, 'z'));
  auto d = stringInfo(image, 0);
  FileDBKeyStorage::newFile(*d, ZEFString(""));
  // Creation writes the 80-byte header over the start of the image and does not cut the rest: 200
  // - 80 = 120 of the old bytes remain.
  ASSERT_EQ(image.size(), 200u);
  EXPECT_EQ(image.str().substr(0, 2), "7H");
  EXPECT_EQ(image.str().substr(80), std::string(120, 'z'));
}

TEST(StringImageStorageTest, DisconnectWithTheDeleteFlagRaisesNothing) {
  ZEFString image;
  auto d = stringInfo(image, 0);
  FileDBKeyStorage::newFile(*d, ZEFString(""));
  // Connects directly, without the holder the other tests use, because the delete flag has to be
  // passed to disconnect by hand. disconnect also sets the caller's pointer to null.
  FileDBKeyStorage* s = FileDBKeyStorage::connectFile(*d, ZEFString(""));
  FileDBKeyStorage::disconnect(s, true);
  EXPECT_EQ(s, nullptr);
  // The delete flag leaves a string image as it was: its 80-byte header is still there.
  EXPECT_EQ(image.size(), 80u);
}

}  // namespace

namespace {

// Tables of many slots have their records decoded on several threads; they
// must index exactly as slot by slot: identifiers renumbered in file order
// (one out of order, one whose record embeds another), a deleted slot passed
// over, a later slot taking over an earlier one's label; and a slot that does
// not decode fails the connect as it does in a small table.
TEST_F(StorageTest, LargeKeyTablesIndexAsSlotBySlot) {
  const uint32_t n = 300;
  std::vector<CraftedSlot> slots;
  for (uint32_t i = 0; i < n; ++i) {
    // Slot i normally carries identifier i + 1 both in the slot and in the record inside it. The
    // special cases below each break one of these rules at a place of their own.
    uint32_t slotID = i + 1, embedded = i + 1, flag = 1;
    std::string name = "r" + std::to_string(i);
    if (i == 100) slotID = embedded = 50;  // not above the highest so far: becomes 101
    if (i == 150) embedded = 9999;         // the slot's identifier stands
    if (i == 200) flag = 2;
    if (i == 250) name = "r10";
    slots.push_back(keySlot(keyRecord(name, 1000 + i), slotID, embedded, flag));
  }
  craftTable(path(), 6, "X509KEY", 2, slots, 2000);
  {
    TraceCapture trace;
    auto s = openKeys();
    EXPECT_NE(trace.text().find("badRecordIdCount detected"), std::string::npos);
    EXPECT_EQ(s->getRecordsInUse(), n - 1);
    // Slot 100 becomes 101, and slot 101 keeps its 102 because that is still higher. Identifier
    // 201 is the deleted slot. Slots 10 and 250 share a label but are both found by identifier.
    // 9999 stood only inside a record and finds nothing.
    struct Case {
      uint32_t id;
      const char* label;  // null: no record
    } cases[] = {{1, "r0"},      {100, "r99"}, {101, "r100"}, {102, "r101"}, {151, "r150"},
                 {201, nullptr}, {11, "r10"},  {251, "r10"},  {300, "r299"}, {9999, nullptr}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.id);
      std::unique_ptr<ZEFASNKeyRecord> r(s->getRecordByIndex(UniqueIndexKind{0}, id(c.id)));
      ASSERT_EQ(r != nullptr, c.label != nullptr);
      if (r) {
        EXPECT_EQ(labelOf(*r), c.label);
      }
    }
    // The label went to the later slot.
    std::unique_ptr<ZEFASNKeyRecord> byLabel(s->getRecordByIndex(UniqueIndexKind{1}, label("r10")));
    ASSERT_TRUE(byLabel);
    EXPECT_EQ(ZEFDBUtility::asnToRecordID(byLabel->getRecordID()), 251u);
  }

  // Identifier 400 is above the one before it in the small table, so the damaged record is the
  // sole fault there.
  CraftedSlot broken = keySlot(keyRecord("broken", 77), 400, 400);
  broken.bytes[12] = '\x05';  // the record's DER no longer starts with a SEQUENCE
  // The expected code is taken from a two-slot table and not written down, since the point is that
  // large and small tables fail alike.
  std::vector<CraftedSlot> small = {slots[0], broken};
  (void)std::remove(path().c_str());  // craftTable makes it anew
  craftTable(path(), 6, "X509KEY", 2, small, 2000);
  const long smallCode = codeOf([&] { openKeys(); });
  EXPECT_NE(smallCode, 0);
  // Placed in the middle, with sound slots on both sides, so that the failure has to come through
  // from work shared among threads and is not just met at the first or last slot.
  slots.insert(slots.begin() + 120, broken);
  (void)std::remove(path().c_str());  // craftTable makes it anew
  craftTable(path(), 6, "X509KEY", 2, slots, 2000);
  EXPECT_EQ(codeOf([&] { openKeys(); }), smallCode);
}

}  // namespace
