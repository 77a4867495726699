#include "filedbmultiindex.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "indextestutil.h"

using indextest::key;

namespace {

using Values = std::vector<std::pair<uint32_t, uint32_t>>;

Values walk(FileDBMultiIndex& index, const MultiIndexValue* first) {
  Values out;
  for (const MultiIndexValue* v = first; v != nullptr; v = index.findNext()) out.emplace_back(v->position, v->recordID);
  return out;
}

// Entries under "m" inserted first, second, third, with keys before and
// after it so that a run that ends too late or starts too early shows.
void fill(FileDBMultiIndex& index) {
  index.insert(key("m"), {10, 1});
  index.insert(key("a"), {90, 9});
  index.insert(key("m"), {20, 2});
  index.insert(key("z"), {80, 8});
  index.insert(key("mm"), {70, 7});
  index.insert(key("m"), {30, 3});
}

}  // namespace

TEST(FileDBMultiIndex, FindHandsOutEqualKeysInInsertionOrderThenStaysAtTheEnd) {
  FileDBMultiIndex index;
  fill(index);
  EXPECT_EQ(walk(index, index.find(key("m"))), (Values{{10, 1}, {20, 2}, {30, 3}}));
  EXPECT_EQ(index.findNext(), nullptr);
  EXPECT_EQ(index.findNext(), nullptr);
}

TEST(FileDBMultiIndex, EmptyCursorAndAbsentKeyGiveNull) {
  FileDBMultiIndex index;
  EXPECT_EQ(index.findNext(), nullptr);  // a new index's cursor is empty
  fill(index);
  EXPECT_EQ(index.find(key("b")), nullptr);
  EXPECT_EQ(index.findNext(), nullptr);  // not the whole index
  EXPECT_EQ(index.find(key("")), nullptr);
  EXPECT_EQ(index.findNext(), nullptr);
}

TEST(FileDBMultiIndex, EraseByValueRemovesOnlyTheFirstMatchingEntry) {
  FileDBMultiIndex index;
  fill(index);
  index.insert(key("m"), {20, 2});  // the same key and value a second time
  index.erase(key("m"), {20, 2});
  EXPECT_EQ(walk(index, index.find(key("m"))), (Values{{10, 1}, {30, 3}, {20, 2}}));

  // Values equal in one field only are not the entry.
  index.erase(key("m"), {10, 3});
  index.erase(key("m"), {30, 1});
  index.erase(key("a"), {10, 1});  // the value exists, under another key
  EXPECT_EQ(walk(index, index.find(key("m"))), (Values{{10, 1}, {30, 3}, {20, 2}}));
  EXPECT_EQ(index.size(), 6u);

  index.erase(key("m"));
  EXPECT_EQ(index.find(key("m")), nullptr);
  EXPECT_EQ(walk(index, index.find(key("mm"))), (Values{{70, 7}}));
  index.erase();
  EXPECT_EQ(index.size(), 0u);
}

TEST(FileDBMultiIndex, EveryChangeResetsTheCursorToTheWholeIndex) {
  struct Case {
    const char* name;
    std::function<void(FileDBMultiIndex&)> change;
    Values expected;  // what findNext walks after the change
  };
  const std::vector<Case> cases = {
      {"insert",
       [](FileDBMultiIndex& i) {
         i.insert(key("c"), {40, 4});
       },
       {{90, 9}, {40, 4}, {10, 1}, {20, 2}, {30, 3}, {70, 7}, {80, 8}}},
      {"erase value",
       [](FileDBMultiIndex& i) {
         i.erase(key("a"), {90, 9});
       },
       {{10, 1}, {20, 2}, {30, 3}, {70, 7}, {80, 8}}},
      {"erase value matching nothing",
       [](FileDBMultiIndex& i) {
         i.erase(key("a"), {1, 1});
       },
       {{90, 9}, {10, 1}, {20, 2}, {30, 3}, {70, 7}, {80, 8}}},
      {"erase key", [](FileDBMultiIndex& i) { i.erase(key("m")); }, {{90, 9}, {70, 7}, {80, 8}}},
      {"erase all", [](FileDBMultiIndex& i) { i.erase(); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileDBMultiIndex index;
    fill(index);
    ASSERT_NE(index.find(key("z")), nullptr);  // cursor now used up on "z"
    c.change(index);
    EXPECT_EQ(walk(index, index.findNext()), c.expected);
  }
}

namespace {

// Filled in bulk (appended, sorted once), an index holds what the same
// inserts one after another give: equal keys in insertion order, long keys
// (held outside the entry) and prefixes in their order.
TEST(FileDBMultiIndex, BulkFillingEqualsInsertingOneByOne) {
  const std::string longKey(40, 'k');
  const std::vector<std::pair<std::string, MultiIndexValue>> inserts = {
      {"m", {10, 1}}, {longKey, {11, 2}}, {"a", {12, 3}},     {"m", {13, 4}}, {longKey + "x", {14, 5}},
      {"", {15, 6}},  {"m", {16, 7}},     {longKey, {17, 8}}, {"ma", {18, 9}}};
  FileDBMultiIndex one, bulk;
  bulk.beginBulk();
  for (const auto& [k, v] : inserts) {
    one.insert(key(k), v);
    bulk.insert(key(k), v);
  }
  bulk.endBulk();
  EXPECT_EQ(walk(bulk, bulk.findNext()), walk(one, one.findNext()));  // the whole index in key order
  for (const std::string& k : {std::string("m"), longKey, std::string(""), std::string("absent")}) {
    EXPECT_EQ(walk(bulk, bulk.find(key(k))), walk(one, one.find(key(k)))) << k;
  }
  EXPECT_EQ(walk(bulk, bulk.find(key("m"))), (Values{{10, 1}, {13, 4}, {16, 7}}));
}

}  // namespace
