// The checks of the manager's record and property operations: write access,
// enabled tables, iterators, and the database properties.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "filedbiterator.h"
#include "managerfixture.h"
#include "zef/zefdbmanager.h"
#include "zef/zefdefaults.h"
#include "zef/zeferrors.h"

namespace zefmgr {
namespace {

using zeftest::fileExists;
using zeftest::readFile;

// A named call on a manager, so that one loop can run many operations and a failure tells which
// one it was.
struct Operation {
  const char* name;
  std::function<void(FileDBManager&)> run;
};

TEST_F(ManagerTest, ReadOnlyConnectionRefusesEveryChangeAndChangesNothing) {
  createFilled();
  // The raw bytes of the three files are kept to be compared at the end, which also catches a
  // change that the manager's own reads would not show.
  const std::vector<std::string> before = {readFile(keyFile()), readFile(keyPairFile()), readFile(crlFile())};

  auto m = connect(ZEFDBConnectInfo::OpenV3, ZEFDBConnectInfo::ReadOnly);
  const ZEFASNInteger one = ZEFDBUtility::recordIDToASN(1);
  // The updates get records that exist and were read through this very connection, so nothing but
  // the access mode can be the cause of the refusal.
  std::unique_ptr<ZEFASNKeyRecord> key(m->getKeyByIndex(ZEFDBKeyKind::RecordID, one));
  std::unique_ptr<ZEFASNKeyPairRecord> pair(m->getKeyPairByIndex(ZEFDBKeyPairKind::RecordID, one));
  std::unique_ptr<ZEFASNCRLRecord> crl(m->getCRLByIndex(ZEFDBCRLKind::RecordID, one));
  ASSERT_TRUE(key && pair && crl);
  ZEFASNKeyRecord newKey = zeftest::keyRecord("new key", 2);
  ZEFASNKeyPairRecord newPair = zeftest::keyPairRecord("new pair");
  ZEFASNCRLRecord newCRL = zeftest::crlRecord("new crl", 2);

  // RecordID selects the overloads for a unique index and All those for a multi index. Both are
  // listed, since each overload needs its own access check.
  const std::vector<Operation> changes = {
      {"insertKey", [&](FileDBManager& db) { db.insertKey(newKey); }},
      {"insertKeyPair", [&](FileDBManager& db) { db.insertKeyPair(newPair); }},
      {"insertCRL", [&](FileDBManager& db) { db.insertCRL(newCRL); }},
      {"updateKeyByIndex", [&](FileDBManager& db) { db.updateKeyByIndex(ZEFDBKeyKind::RecordID, *key); }},
      {"updateKeyPairByIndex", [&](FileDBManager& db) { db.updateKeyPairByIndex(ZEFDBKeyPairKind::RecordID, *pair); }},
      {"updateCRLByIndex", [&](FileDBManager& db) { db.updateCRLByIndex(ZEFDBCRLKind::RecordID, *crl); }},
      {"deleteKeyByIndex unique", [&](FileDBManager& db) { db.deleteKeyByIndex(ZEFDBKeyKind::RecordID, one); }},
      {"deleteKeyPairByIndex unique",
       [&](FileDBManager& db) { db.deleteKeyPairByIndex(ZEFDBKeyPairKind::RecordID, one); }},
      {"deleteCRLByIndex unique", [&](FileDBManager& db) { db.deleteCRLByIndex(ZEFDBCRLKind::RecordID, one); }},
      {"deleteKeyByIndex multi", [&](FileDBManager& db) { db.deleteKeyByIndex(ZEFDBKeyKind::All, one); }},
      {"deleteKeyPairByIndex multi", [&](FileDBManager& db) { db.deleteKeyPairByIndex(ZEFDBKeyPairKind::All, one); }},
      {"deleteCRLByIndex multi", [&](FileDBManager& db) { db.deleteCRLByIndex(ZEFDBCRLKind::All, one); }},
      {"setDBPasswordExpirationTime", [](FileDBManager& db) { db.setDBPasswordExpirationTime(1); }},
      {"setDBPassword",
       [](FileDBManager& db) { db.setDBPassword(password("db secret"), password("other secret"), 0); }},
      {"setDBLabel", [](FileDBManager& db) { db.setDBLabel("read-only label"); }},
      {"deleteDBOnDisconnect", [](FileDBManager& db) { db.deleteDBOnDisconnect(); }},
  };
  for (const Operation& op : changes) {
    SCOPED_TRACE(op.name);
    // The operations run one after another on the same manager, so a refusal must also leave it
    // usable for the next one.
    expectDBError(
        zef_err::kNoWriteAccess, [&] { op.run(*m); }, "");
  }

  // Reads still work, and report the old state.
  EXPECT_EQ(m->getKeyCountByIndex(ZEFDBKeyKind::All, one), 1u);
  EXPECT_EQ(m->getKeyPairCountByIndex(ZEFDBKeyPairKind::All, one), 1u);
  EXPECT_EQ(m->getCRLCountByIndex(ZEFDBCRLKind::All, one), 1u);
  // The refused setDBLabel must not have stuck, so the label is still the path of the key file.
  EXPECT_EQ(m->getDBLabel(), ZEFString(keyFile()));
  // The list tried to set 1; the value 0 from the creation must still be there.
  EXPECT_EQ(m->getDBPasswordExpirationTime(), 0u);
  std::unique_ptr<ZEFDBIterator> it(m->getCRLIterator());
  std::unique_ptr<ZEFASNCRLRecord> first(m->getCRLNextRecord(*it));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(labelOf(*first), "crl");
  // The manager is released before the files are compared, so that anything written on disconnect
  // would show. The files also have to exist still, as the request to delete them was refused.
  m.reset();

  EXPECT_EQ(readFile(keyFile()), before[0]);
  EXPECT_EQ(readFile(keyPairFile()), before[1]);
  EXPECT_EQ(readFile(crlFile()), before[2]);
}

TEST_F(ManagerTest, OperationsOnATableNotEnabledAreRefused) {
  connect(ZEFDBConnectInfo::CreateV3);
  ASSERT_EQ(std::remove(keyPairFile().c_str()), 0);
  ASSERT_EQ(std::remove(crlFile().c_str()), 0);
  auto m = connect(ZEFDBConnectInfo::OpenV3);
  ASSERT_FALSE(m->isKeyPairEnabled());
  ASSERT_FALSE(m->isCRLEnabled());

  const ZEFASNInteger one = ZEFDBUtility::recordIDToASN(1);
  // This iterator is made directly, because a manager without the table refuses to hand one out.
  // It names the key-pair storage, yet the CRL call below must report the disabled table first and
  // not the mismatched iterator.
  FileDBIterator someIterator("FileDBKeyPairStorage");
  ZEFASNKeyPairRecord pair = zeftest::keyPairRecord("pair");
  ZEFASNCRLRecord crl = zeftest::crlRecord("crl", 1);
  struct Case {
    long code;
    Operation op;
  };
  // insertKeyPair is left out on purpose: it is the one key-pair operation here that is not
  // refused, as it enables the table itself.
  const std::vector<Case> cases = {
      {zef_err::kKeyPairTableDisabled,
       {"getKeyPairIterator", [](FileDBManager& db) { delete db.getKeyPairIterator(); }}},
      {zef_err::kKeyPairTableDisabled,
       {"getKeyPairNextRecord", [&](FileDBManager& db) { db.getKeyPairNextRecord(someIterator); }}},
      {zef_err::kKeyPairTableDisabled,
       {"getKeyPairByIndex", [&](FileDBManager& db) { db.getKeyPairByIndex(ZEFDBKeyPairKind::RecordID, one); }}},
      {zef_err::kKeyPairTableDisabled,
       {"getKeyPairByIndex multi", [&](FileDBManager& db) { db.getKeyPairByIndex(ZEFDBKeyPairKind::All, one); }}},
      {zef_err::kKeyPairTableDisabled,
       {"getKeyPairCountByIndex",
        [&](FileDBManager& db) { db.getKeyPairCountByIndex(ZEFDBKeyPairKind::RecordID, one); }}},
      {zef_err::kKeyPairTableDisabled,
       {"updateKeyPairByIndex", [&](FileDBManager& db) { db.updateKeyPairByIndex(ZEFDBKeyPairKind::Label, pair); }}},
      {zef_err::kKeyPairTableDisabled,
       {"deleteKeyPairByIndex", [&](FileDBManager& db) { db.deleteKeyPairByIndex(ZEFDBKeyPairKind::All, one); }}},
      {zef_err::kCRLTableDisabled, {"getCRLIterator", [](FileDBManager& db) { delete db.getCRLIterator(); }}},
      {zef_err::kCRLTableDisabled, {"getCRLNextRecord", [&](FileDBManager& db) { db.getCRLNextRecord(someIterator); }}},
      {zef_err::kCRLTableDisabled,
       {"getCRLByIndex", [&](FileDBManager& db) { db.getCRLByIndex(ZEFDBCRLKind::IssuerName, one); }}},
      {zef_err::kCRLTableDisabled,
       {"getCRLCountByIndex", [&](FileDBManager& db) { db.getCRLCountByIndex(ZEFDBCRLKind::All, one); }}},
      {zef_err::kCRLTableDisabled, {"insertCRL", [&](FileDBManager& db) { db.insertCRL(crl); }}},
      {zef_err::kCRLTableDisabled,
       {"updateCRLByIndex", [&](FileDBManager& db) { db.updateCRLByIndex(ZEFDBCRLKind::RecordID, crl); }}},
      {zef_err::kCRLTableDisabled,
       {"deleteCRLByIndex", [&](FileDBManager& db) { db.deleteCRLByIndex(ZEFDBCRLKind::RecordID, one); }}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op.name);
    expectDBError(
        c.code, [&] { c.op.run(*m); }, "");
  }
  // A refused operation must not create the missing table file as a side effect.
  EXPECT_FALSE(fileExists(keyPairFile()));
  EXPECT_FALSE(fileExists(crlFile()));

  // An insert of a key pair makes its table; a CRL table must be enabled.
  m->insertKeyPair(pair);
  EXPECT_TRUE(m->isKeyPairEnabled());
  EXPECT_TRUE(fileExists(keyPairFile()));
  EXPECT_EQ(m->getKeyPairCountByIndex(ZEFDBKeyPairKind::Label, pair.getLabel()), 1u);
  expectDBError(zef_err::kCRLTableDisabled, [&] { m->insertCRL(crl); });
  m->enableCRL();
  // The same record that was refused a moment ago goes in now, so the earlier failure was due to
  // the table and not to the record.
  m->insertCRL(crl);
  EXPECT_EQ(m->getCRLCountByIndex(ZEFDBCRLKind::Label, crl.getLabel()), 1u);
}

// Another class's iterator; `claimsToBeOurs` makes it answer isKindOf as a
// FileDBIterator would.
class ForeignIterator : public ZEFDBIterator {
 public:
  explicit ForeignIterator(bool claimsToBeOurs) : claims_(claimsToBeOurs) {}
  // When it claims to be ours, it says yes to the name FileDBIterator although it has no slot
  // position to offer.
  bool isKindOf(const ZEFString& name) const override { return claims_ && name == ZEFString("FileDBIterator"); }
  ZEFString getTypeName() const override { return "ForeignIterator"; }

 private:
  bool claims_;
};

TEST_F(ManagerTest, IterationPassesDeletedRecordsAndRefusesForeignIterators) {
  auto m = connect(ZEFDBConnectInfo::CreateV3);
  for (uint64_t i = 1; i <= 3; ++i) {
    ZEFASNKeyRecord key = zeftest::keyRecord("key " + std::to_string(i), i);
    m->insertKey(key);
  }
  // Leaves a gap in the middle, with records before and after it, so the iteration has to step
  // over a slot and not merely stop early.
  ASSERT_TRUE(m->deleteKeyByIndex(ZEFDBKeyKind::RecordID, ZEFDBUtility::recordIDToASN(2)));

  std::unique_ptr<ZEFDBIterator> it(m->getKeyIterator());
  std::vector<std::string> seen;
  // Each record returned belongs to the caller, and a null pointer marks the end.
  while (ZEFASNKeyRecord* r = m->getKeyNextRecord(*it)) {
    seen.push_back(labelOf(*r));
    delete r;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"key 1", "key 3"}));
  // Asking again at the end gives null once more; the iterator does not start over.
  EXPECT_EQ(m->getKeyNextRecord(*it), nullptr);
  // The position counts slots, not records returned. Two records came back, but the deleted one's
  // slot was passed too, so the iterator stands at 3.
  EXPECT_EQ(static_cast<FileDBIterator&>(*it).slotNumber, 3u);

  std::unique_ptr<ZEFDBIterator> keyIterator(m->getKeyIterator());
  // The type of this iterator is right, but it was made for the key table. Its slot position means
  // nothing in the CRL table, so the manager has to compare the table as well.
  expectDBError(
      zef_err::kInvalidArgument, [&] { m->getCRLNextRecord(*keyIterator); }, "iter is invalid - wrong table");
  // Both answers of isKindOf must lead to the same refusal, so that answer cannot be the only
  // check. A cast that relied on it would read a slotNumber the foreign object does not have.
  for (bool claims : {false, true}) {
    ForeignIterator foreign(claims);
    expectDBError(
        zef_err::kInvalidArgument, [&] { m->getKeyNextRecord(foreign); }, "iter is invalid - wrong type");
  }
  // The refusals left the storage's lock free.
  std::unique_ptr<ZEFDBIterator> again(m->getKeyIterator());
  // If a refusal had thrown with the storage still locked, this ordinary read would run into it.
  std::unique_ptr<ZEFASNKeyRecord> first(m->getKeyNextRecord(*again));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(labelOf(*first), "key 1");
}

TEST_F(ManagerTest, KindTheTableLacksIsRefusedByTheStorageAndFreesItsLock) {
  createFilled();
  auto m = connect(ZEFDBConnectInfo::OpenV3);
  const ZEFASNInteger one = ZEFDBUtility::recordIDToASN(1);
  // Two rounds, because a lock left behind by the first refusal would only show on the next call
  // to the same storage.
  for (int round = 0; round < 2; ++round) {
    // The key-pair table is enabled, so the call passes the manager's own checks, and it is the
    // storage that has no unique index of kind 3. The CRL table likewise has no multi index of
    // kind 2.
    expectDBError(
        zef_err::kInvalidArgument, [&] { m->getKeyPairByIndex(UniqueIndexKind{3}, one); },
        "asnObj is invalid - wrong type");
    expectDBError(
        zef_err::kInvalidArgument, [&] { m->getCRLCountByIndex(MultiIndexKind{2}, one); },
        "asnObj is invalid - wrong type");
  }
  // After four refusals a valid lookup still finds the one key pair that was stored.
  EXPECT_EQ(m->getKeyPairCountByIndex(ZEFDBKeyPairKind::RecordID, one), 1u);
}

TEST_F(ManagerTest, LabelFallsBackToTheKeyFilePathAndIsSharedByManagers) {
  auto m = connect(ZEFDBConnectInfo::CreateV3);
  auto other = connect(ZEFDBConnectInfo::OpenV3);
  EXPECT_EQ(m->getDBLabel(), ZEFString(keyFile()));
  m->setDBLabel("team keys");
  // The label sits in the storage both managers share, so a change through one is seen at once
  // through the other.
  EXPECT_EQ(other->getDBLabel(), ZEFString("team keys"));
  // An empty label counts as none, which brings back the path of the key file.
  other->setDBLabel("");
  EXPECT_EQ(m->getDBLabel(), ZEFString(keyFile()));
  other->setDBLabel("kept in memory only");
  m.reset();
  other.reset();
  // Both managers are gone, and with them the shared storage. The new connection shows the path
  // again, so the label was never written to the file.
  EXPECT_EQ(connect(ZEFDBConnectInfo::OpenV3)->getDBLabel(), ZEFString(keyFile()));
}

TEST_F(ManagerTest, PasswordExpirationIsSetOnTheFilesAndSurvivesAReconnect) {
  {
    auto m = connect(ZEFDBConnectInfo::CreateV3);
    EXPECT_FALSE(m->hasDBPasswordExpired());
    // 4000000000 lies ahead and 1 lies in the past, so the same manager goes from not expired to
    // expired. The large value does not fit a signed 32-bit integer, whose limit is 2147483647,
    // and would turn negative in one.
    m->setDBPasswordExpirationTime(4000000000u);
    EXPECT_FALSE(m->hasDBPasswordExpired());
    m->setDBPasswordExpirationTime(1);
    EXPECT_TRUE(m->hasDBPasswordExpired());
  }
  auto m = connect(ZEFDBConnectInfo::OpenV3);
  EXPECT_TRUE(m->isCRLEnabled());  // every table was committed with a matching hash
  // The time is read back through a new connection, so it came from the files and not from memory.
  EXPECT_EQ(m->getDBPasswordExpirationTime(), 1u);
  EXPECT_TRUE(m->hasDBPasswordExpired());
  // Zero means that the password does not expire, not that it expired long ago, which is also the
  // state of a new database.
  m->setDBPasswordExpirationTime(0);
  EXPECT_FALSE(m->hasDBPasswordExpired());
}

TEST_F(ManagerTest, PasswordChangeReachesEveryTable) {
  {
    // A database made without a password: an empty old password stands for
    // the built-in one.
    auto m = connect(ZEFDBConnectInfo::CreateV3, ZEFDBConnectInfo::ReadWrite, ZEFPasswordEncryptor());
    m->setDBPassword(ZEFPasswordEncryptor("", 0), password("new secret"), 123);
  }
  // The built-in password opened this database before the change and must no longer do so.
  expectDBError(zef_err::kWrongPassword,
                [&] { connect(ZEFDBConnectInfo::OpenV3, ZEFDBConnectInfo::ReadWrite, ZEFPasswordEncryptor()); });
  {
    auto m = connect(ZEFDBConnectInfo::OpenV3, ZEFDBConnectInfo::ReadWrite, password("new secret"));
    EXPECT_TRUE(m->isKeyPairEnabled());
    // A CRL file that does not accept the password is silently left out on connect, so this check
    // is what shows that the change reached that file too.
    EXPECT_TRUE(m->isCRLEnabled());
    EXPECT_EQ(m->getDBPasswordExpirationTime(), 123u);
    // A wrong old password is refused by the key table, before any change.
    expectDBError(zef_err::kWrongPassword, [&] { m->setDBPassword(password("guess"), password("third"), 0); });
  }
  // Connecting again shows that the refused change left no trace: the password is still the one
  // set before, and the expiration is 123 and not the 0 passed with the refused call.
  auto m = connect(ZEFDBConnectInfo::OpenV3, ZEFDBConnectInfo::ReadWrite, password("new secret"));
  EXPECT_TRUE(m->isCRLEnabled());
  EXPECT_EQ(m->getDBPasswordExpirationTime(), 123u);
}

// Regression: the manager kept presenting the old password after a change,
// so a duplicate, or a table enabled afterwards, was refused as a wrong
// password although the manager itself had set the new one.
TEST_F(ManagerTest, AManagerWorksOnWithTheNewPasswordAfterAChange) {
  auto m = connect(ZEFDBConnectInfo::CreateV3, ZEFDBConnectInfo::ReadWrite, password("old"));
  m->setDBPassword(password("old"), password("new"), 0);
  // The duplicate connects with the password its source holds, so that copy has to be replaced by
  // setDBPassword along with the one on the tables.
  std::unique_ptr<ZEFDBManager> copy(m->duplicate());
  EXPECT_TRUE(copy->isKeyEnabled());
  // A stale password would not necessarily throw here, because a CRL table that refuses it is only
  // left disabled. Hence the explicit check.
  EXPECT_TRUE(copy->isCRLEnabled());
}

}  // namespace
}  // namespace zefmgr
