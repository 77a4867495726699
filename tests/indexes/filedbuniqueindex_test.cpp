/*
 * Checks the index that maps each key to a single position and record ID. Inserting a key again
 * replaces its value, and erasing goes either by key alone or by key and owning record, so that a
 * key taken over by another record survives. Filling in bulk, between beginBulk and endBulk, must
 * end in the same contents as single inserts.
 */
#include "filedbuniqueindex.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "indextestutil.h"

using indextest::key;

TEST(FileDBUniqueIndex, FindInsertReplaceErase) {
  FileDBUniqueIndex index;
  EXPECT_EQ(index.find(key("a")), nullptr);

  index.insert(key("a"), {100, 1});
  index.insert(key("a"), {200, 2});  // same key: the value is replaced
  ASSERT_NE(index.find(key("a")), nullptr);
  EXPECT_EQ(index.find(key("a"))->position, 200u);
  EXPECT_EQ(index.find(key("a"))->recordID, 2u);
  EXPECT_EQ(index.size(), 1u);

  index.insert(key("b"), {300, 3});
  // Erasing a key that is not there changes nothing and raises nothing.
  index.erase(key("absent"));
  EXPECT_EQ(index.size(), 2u);
  index.erase(key("a"));
  EXPECT_EQ(index.find(key("a")), nullptr);
  ASSERT_NE(index.find(key("b")), nullptr);
  index.erase();
  EXPECT_EQ(index.find(key("b")), nullptr);
  EXPECT_EQ(index.size(), 0u);
}

// Keys compare by length and bytes together. The empty key and a single zero byte are different
// keys, and "ab" does not match its extension "abc".
TEST(FileDBUniqueIndex, KeysDifferingInLengthOrZeroBytesAreDistinct) {
  FileDBUniqueIndex index;
  const ZEFBuffer empty;
  const ZEFBuffer zero(1);  // one zero byte
  index.insert(key("ab"), {1, 1});
  index.insert(key("abc"), {2, 2});
  index.insert(empty, {3, 3});
  index.insert(zero, {4, 4});
  EXPECT_EQ(index.size(), 4u);
  EXPECT_EQ(index.find(key("ab"))->recordID, 1u);
  EXPECT_EQ(index.find(key("abc"))->recordID, 2u);
  EXPECT_EQ(index.find(empty)->recordID, 3u);
  EXPECT_EQ(index.find(zero)->recordID, 4u);
  // A mere prefix of stored keys is not found.
  EXPECT_EQ(index.find(key("a")), nullptr);
}

TEST(FileDBUniqueIndex, EraseOwnedLeavesAKeyTakenOverByAnotherRecord) {
  FileDBUniqueIndex index;
  index.insert(key("label"), {100, 1});
  index.insert(key("label"), {200, 2});  // record 2 took the key over
  // Record 1 no longer owns the key, so this call must do nothing.
  index.eraseOwned(key("label"), 1);
  ASSERT_NE(index.find(key("label")), nullptr);
  EXPECT_EQ(index.find(key("label"))->recordID, 2u);
  index.eraseOwned(key("label"), 2);
  EXPECT_EQ(index.find(key("label")), nullptr);
}

// Filled in bulk, the last value given for a key stands, as when the same
// inserts come one after another; long keys and prefixes keep their order.
TEST(FileDBUniqueIndex, BulkFillingKeepsTheLastValueOfEachKey) {
  const std::string longKey(30, 'q');
  // "b" and the long key each come twice, with other keys in between, so the duplicates are not
  // neighbours until the entries are sorted. Seven inserts leave five keys.
  const std::vector<std::pair<std::string, UniqueIndexValue>> inserts = {
      {"b", {1, 1}},           {longKey, {2, 2}}, {"a", {3, 3}}, {"b", {4, 4}},
      {longKey + "r", {5, 5}}, {longKey, {6, 6}}, {"ab", {7, 7}}};
  FileDBUniqueIndex one, bulk;
  bulk.beginBulk();
  for (const auto& [k, v] : inserts) {
    one.insert(key(k), v);
    bulk.insert(key(k), v);
  }
  // Lookups in the bulk index come only after this call.
  bulk.endBulk();
  EXPECT_EQ(bulk.size(), one.size());
  for (const std::string& k : {std::string("a"), std::string("ab"), std::string("b"), longKey, longKey + "r"}) {
    const UniqueIndexValue* a = one.find(key(k));
    const UniqueIndexValue* b = bulk.find(key(k));
    ASSERT_NE(b, nullptr) << k;
    EXPECT_EQ(b->position, a->position) << k;
  }
  // The comparison above would also pass if both ways kept the first value, so the winning records
  // are named outright.
  EXPECT_EQ(bulk.find(key("b"))->recordID, 4u);
  EXPECT_EQ(bulk.find(key(longKey))->recordID, 6u);
  EXPECT_EQ(bulk.find(key("c")), nullptr);
}
