// The lookups offered by name (zef/zefdbmanager.h) and the table schemas they
// point into.
#include <cstdint>
#include <iterator>

#include <gtest/gtest.h>

#include "filedbcrlschema.h"
#include "filedbkeypairschema.h"
#include "filedbkeyschema.h"
#include "zef/zefdbmanager.h"

namespace {

using ZEFDBLookup::From;
using ZEFDBLookup::Table;

// Runs at compile time, so each `has` it calls must be usable in a constant expression. A table
// value outside the three cases drops out of the switch to false, which makes the static_assert
// below fail instead of letting the entry pass.
constexpr bool tableHas(const ZEFDBLookup::ByName& l) {
  switch (l.table) {
    case Table::Key:
      return FileDBKeySchema::Keys::has(l.unique, l.kind);
    case Table::KeyPair:
      return FileDBKeyPairSchema::Keys::has(l.unique, l.kind);
    case Table::CRL:
      return FileDBCRLSchema::Keys::has(l.unique, l.kind);
  }
  return false;
}

// One bad entry is enough for false. An empty list would give true; the size check in the first
// test rules that out.
constexpr bool everyNameIsALookupOfItsTable() {
  for (const ZEFDBLookup::ByName& l : ZEFDBLookup::kByName) {
    if (!tableHas(l)) return false;
  }
  return true;
}
static_assert(everyNameIsALookupOfItsTable(), "a lookup name points at a kind its table does not have");

}  // namespace

// Entries are compared by position, so their order counts too. The name alone does not identify an
// entry: "public-key" stands once for Key as a non-unique lookup and once for KeyPair as a unique
// one.
TEST(LookupNames, EachNameSelectsTheLookupsHostsRelyOn) {
  struct Case {
    const char* name;
    Table table;
    bool unique;
    uint32_t kind;
    From from;
  };
  const Case expected[] = {
      {"subject", Table::Key, false, 1, From::Subject},
      {"public-key", Table::Key, false, 2, From::SubjectPublicKeyInfo},
      {"public-key", Table::KeyPair, true, 2, From::SubjectPublicKeyInfo},
      {"issuer-serial", Table::Key, true, 4, From::IssuerAndSerialNumber},
      {"tbs", Table::Key, true, 3, From::TBSCertificate},
      {"signature", Table::Key, true, 2, From::SignatureValue},
      {"issuer", Table::CRL, false, 1, From::Issuer},
  };
  // Must stop the test on a mismatch, because the loop indexes kByName up to the size of expected
  // and would read past the end of a shorter list.
  ASSERT_EQ(std::size(ZEFDBLookup::kByName), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const ZEFDBLookup::ByName& got = ZEFDBLookup::kByName[i];
    const Case& want = expected[i];
    SCOPED_TRACE(want.name);
    EXPECT_STREQ(got.name, want.name);
    EXPECT_EQ(got.table, want.table);
    EXPECT_EQ(got.unique, want.unique);
    EXPECT_EQ(got.kind, want.kind);
    EXPECT_EQ(got.from, want.from);
  }
}

TEST(TableSchema, EachTableHasExactlyItsLookupKinds) {
  struct Case {
    const char* table;
    bool (*has)(bool unique, uint32_t kind);
    uint32_t uniqueKinds, multiKinds;  // kinds 0 .. n-1 of each sort
  };
  const Case cases[] = {
      {"keys", FileDBKeySchema::Keys::has, 5, 3},
      {"key pairs", FileDBKeyPairSchema::Keys::has, 3, 1},
      {"CRLs", FileDBCRLSchema::Keys::has, 4, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    // Goes past the largest count, 5, so kinds that must be refused are tried as well: for "keys",
    // unique kinds 0 to 4 are expected and 5 to 7 are not.
    for (uint32_t kind = 0; kind < 8; ++kind) {
      EXPECT_EQ(c.has(true, kind), kind < c.uniqueKinds) << "unique " << kind;
      EXPECT_EQ(c.has(false, kind), kind < c.multiKinds) << "multi " << kind;
    }
  }
}
