// The three tables' master indexes, over record fields with made-up keys.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filedbcrlmasterindex.h"
#include "filedbkeymasterindex.h"
#include "filedbkeypairmasterindex.h"
#include "indextestutil.h"
#include "zef/zefexception.h"

using indextest::crlFields;
using indextest::key;
using indextest::keyFields;
using indextest::KeyKeys;
using indextest::keyPairFields;

namespace {

// 0 when the check passes, else the code it raised; the raise must carry
// the master index's source path and an empty message.
template <class MasterIndex, class Fields>
long checkCode(const MasterIndex& index, const Fields& fields, const char* sourcePath) {
  // The check reports a clash only by throwing, so a normal return is turned into 0 to let one
  // table of cases hold both outcomes. An exception of another type is not caught here and fails
  // the test.
  try {
    index.uniqueKeyIntegrityCheck(fields);
    return 0;
  } catch (const ZEFDBException& e) {
    EXPECT_EQ(e.getSourcePath(), sourcePath);
    EXPECT_EQ(e.getMessage(), "");
    return e.getError();
  }
}

// Collects the entries under one key in the order the index hands them out. Position and record ID
// are both kept, so an entry with the right ID but a stale position still shows up as a
// difference.
std::vector<std::pair<uint32_t, uint32_t>> walk(FileDBMultiIndex& index, const ZEFBuffer& k) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  // find places the index's own cursor on the key and findNext moves it on, so the index must not
  // be changed inside this loop: a change resets the cursor.
  for (const MultiIndexValue* v = index.find(k); v != nullptr; v = index.findNext()) {
    out.emplace_back(v->position, v->recordID);
  }
  return out;
}

// The subject and public key texts carry no "-a" suffix because other records in these tests share
// them; the remaining keys belong to this record alone.
const KeyKeys kKeyA{1, "a", "sig-a", "tbs-a", "subject", "key", "ias-a"};
// An empty label is a key like any other, so a second record with an empty label has to clash with
// this one.
const KeyKeys kKeyEmptyLabel{2, "", "sig-e", "tbs-e", "subject-e", "key-e", "ias-e"};

}  // namespace

// The rules are tried in a fixed order: identifier, label, signature, unsigned certificate, issuer
// and serial number. Cases that break several rules expect the code of the earliest one, for
// example label and signature together give 574021, not 574022.
TEST(FileDBKeyMasterIndex, UniqueKeyIntegrityCheckRaisesTheFirstRuleBroken) {
  FileDBKeyMasterIndex index;
  index.insert(80, keyFields(kKeyA));
  index.insert(5080, keyFields(kKeyEmptyLabel));
  struct Case {
    const char* name;
    KeyKeys keys;
    long code;
  };
  const Case cases[] = {
      {"all new", {9, "n", "sig-n", "tbs-n", "subject-n", "key-n", "ias-n"}, 0},
      {"identifier only", {1, "n", "sig-n", "tbs-n", "subject-n", "key-n", "ias-n"}, 574020},
      {"identifier and label", {1, "a", "sig-n", "tbs-n", "subject-n", "key-n", "ias-n"}, 574020},
      {"every key", {1, "a", "sig-a", "tbs-a", "subject", "key", "ias-a"}, 574020},
      {"label", {9, "a", "sig-n", "tbs-n", "subject-n", "key-n", "ias-n"}, 574021},
      {"empty label", {9, "", "sig-n", "tbs-n", "subject-n", "key-n", "ias-n"}, 574021},
      {"label and signature", {9, "a", "sig-a", "tbs-n", "subject-n", "key-n", "ias-n"}, 574021},
      {"signature and tbs", {9, "n", "sig-a", "tbs-a", "subject-n", "key-n", "ias-n"}, 574022},
      {"tbs and issuer-serial", {9, "n", "sig-n", "tbs-a", "subject-n", "key-n", "ias-a"}, 574023},
      {"issuer-serial", {9, "n", "sig-n", "tbs-n", "subject-n", "key-n", "ias-a"}, 574024},
      {"subject and public key are never checked", {9, "n", "sig-n", "tbs-n", "subject", "key", "ias-n"}, 0},
      // Keys are compared whole: a key of one index in another is no clash.
      {"keys of other indexes", {9, "sig-a", "a", "ias-a", "subject-n", "key-n", "tbs-a"}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checkCode(index, keyFields(c.keys), "./dbfile/src/filedbkeymasterindex"), c.code) << c.name;
  }
  EXPECT_EQ(index.recordIDIndex->size(), 2u);  // a failed check changes nothing
}

TEST(FileDBKeyMasterIndex, InsertEntersEveryKeyAndFindReturnsTheEntry) {
  FileDBKeyMasterIndex index;
  EXPECT_EQ(index.find(1), nullptr);
  // The low 32 bits of this position are 0x50, which is 80. The entry and the unique indexes must
  // return the full value, while the multi indexes can return only 80.
  index.insert(0x100000050ull, keyFields(kKeyA));  // a position above 32 bits
  const KeyIndexEntry* e = index.find(1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->position, 0x100000050ull);
  EXPECT_EQ(e->label, key("a"));
  EXPECT_EQ(e->signatureHash, key("sig-a"));
  EXPECT_EQ(e->unsignedCertHash, key("tbs-a"));
  EXPECT_EQ(e->subjectNameHash, key("subject"));
  EXPECT_EQ(e->subjectPublicKeyInfoHash, key("key"));
  EXPECT_EQ(e->issuerAndSerialNumberHash, key("ias-a"));
  // One insert must reach each of the four unique indexes exactly once. The two multi indexes are
  // checked further down by walking them.
  for (FileDBUniqueIndex* u : {&index.labelIndex, &index.signatureHashIndex, &index.unsignedCertHashIndex,
                               &index.issuerAndSerialNumberHashIndex}) {
    ASSERT_EQ(u->size(), 1u);
  }
  const UniqueIndexValue* v = index.issuerAndSerialNumberHashIndex.find(key("ias-a"));
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->position, 0x100000050ull);
  EXPECT_EQ(v->recordID, 1u);
  // The multi indexes keep the low 32 bits of the position.
  using Values = std::vector<std::pair<uint32_t, uint32_t>>;
  // The record ID stored beside the shortened position leads back to the main entry, where the
  // full position is kept.
  EXPECT_EQ(walk(index.subjectNameHashIndex, key("subject")), (Values{{0x50, 1}}));
  EXPECT_EQ(walk(index.subjectPublicKeyInfoHashIndex, key("key")), (Values{{0x50, 1}}));
}

TEST(FileDBKeyMasterIndex, EraseLeavesOtherRecordsWithTheSameSubjectAndKey) {
  const KeyKeys b{2, "b", "sig-b", "tbs-b", "subject", "key", "ias-b"};
  const KeyKeys c{3, "c", "sig-c", "tbs-c", "subject", "key", "ias-c"};
  // The two overloads get the same facts from different places: one takes the record ID plus an
  // entry that holds the position, the other takes the position plus fields that hold the record
  // ID. Both must leave the same state behind.
  for (const bool byEntry : {true, false}) {
    SCOPED_TRACE(byEntry ? "erase by entry" : "erase by fields");
    FileDBKeyMasterIndex index;
    index.insert(80, keyFields(kKeyA));
    index.insert(5080, keyFields(b));
    index.insert(10080, keyFields(c));
    if (byEntry) {
      // The entry handed in is the stored one, freed by the erase itself.
      index.erase(2, *index.find(2));
    } else {
      index.erase(5080, keyFields(b));
    }
    EXPECT_EQ(index.find(2), nullptr);
    ASSERT_NE(index.find(1), nullptr);
    ASSERT_NE(index.find(3), nullptr);
    using Values = std::vector<std::pair<uint32_t, uint32_t>>;
    // All three records share this key, so the erase has to pick the entry by its value. Removing
    // by key alone would lose records 1 and 3 as well.
    EXPECT_EQ(walk(index.subjectNameHashIndex, key("subject")), (Values{{80, 1}, {10080, 3}}));
    EXPECT_EQ(walk(index.subjectPublicKeyInfoHashIndex, key("key")), (Values{{80, 1}, {10080, 3}}));
    EXPECT_EQ(index.signatureHashIndex.find(key("sig-b")), nullptr);
    EXPECT_EQ(index.unsignedCertHashIndex.find(key("tbs-b")), nullptr);
    EXPECT_EQ(index.issuerAndSerialNumberHashIndex.find(key("ias-b")), nullptr);
    // Its label and digests can be used again.
    EXPECT_EQ(checkCode(index, keyFields({4, "b", "sig-b", "tbs-b", "subject", "key", "ias-b"}),
                        "./dbfile/src/filedbkeymasterindex"),
              0);
    // Labels "a" and "c" remain. The check made just before has entered nothing for identifier 4.
    EXPECT_EQ(index.labelIndex.size(), 2u);
  }
}

TEST(FileDBKeyMasterIndex, InsertWithoutCheckTakesKeysOverAndEraseLeavesThemToTheNewOwner) {
  FileDBKeyMasterIndex index;
  index.insert(80, keyFields(kKeyA));
  // As when the indexes are built from a file: a later slot with the same
  // label and digests is entered without a check and takes them over.
  index.insert(5080, keyFields({2, "a", "sig-a", "tbs-a", "subject", "key", "ias-a"}));
  // Record 1 still has its own entry by identifier, but the label now leads to record 2 only.
  EXPECT_EQ(index.labelIndex.find(key("a"))->recordID, 2u);

  // The entry of record 1 still names label "a" and the old digests. Erasing by key without
  // comparing the owner would remove the keys that now belong to record 2.
  index.erase(1, *index.find(1));
  EXPECT_EQ(index.find(1), nullptr);
  for (FileDBUniqueIndex* u : {&index.labelIndex, &index.signatureHashIndex, &index.unsignedCertHashIndex,
                               &index.issuerAndSerialNumberHashIndex}) {
    ASSERT_EQ(u->size(), 1u);
  }
  // Sizes alone would not prove this, since a wrong entry could be the one left; record ID and
  // position are therefore checked too.
  EXPECT_EQ(index.labelIndex.find(key("a"))->recordID, 2u);
  EXPECT_EQ(index.issuerAndSerialNumberHashIndex.find(key("ias-a"))->position, 5080u);
  // The label still counts as taken after record 1 is gone, because record 2 holds it.
  EXPECT_EQ(checkCode(index, keyFields({3, "a", "n", "n", "n", "n", "n"}), "./dbfile/src/filedbkeymasterindex"),
            574021);
}

TEST(FileDBKeyMasterIndex, InsertOfAnIndexedIdentifierReplacesItsEntryAndEraseAllEmpties) {
  FileDBKeyMasterIndex index;
  index.insert(80, keyFields(kKeyA));
  // The same identifier comes with wholly different keys, so only the entry by identifier is
  // replaced and nothing in the other indexes is overwritten.
  index.insert(5080, keyFields({1, "a2", "sig-a2", "tbs-a2", "subject2", "key2", "ias-a2"}));
  ASSERT_NE(index.find(1), nullptr);
  EXPECT_EQ(index.find(1)->position, 5080u);
  EXPECT_EQ(index.find(1)->label, key("a2"));
  EXPECT_EQ(index.recordIDIndex->size(), 1u);
  EXPECT_NE(index.labelIndex.find(key("a")), nullptr);  // the earlier keys stay

  // This also has to clear the keys left over from the first insert, which no entry by identifier
  // names any more. The check with those same keys below returns 0 only if they are gone.
  index.erase();
  EXPECT_EQ(index.find(1), nullptr);
  EXPECT_EQ(index.labelIndex.size(), 0u);
  EXPECT_EQ(index.subjectNameHashIndex.find(key("subject2")), nullptr);
  EXPECT_EQ(checkCode(index, keyFields(kKeyA), "./dbfile/src/filedbkeymasterindex"), 0);
}

// Here the public key digest is in a unique index, unlike in the key table, where several records
// may share it.
TEST(FileDBKeyPairMasterIndex, CheckInsertErase) {
  FileDBKeyPairMasterIndex index;
  index.insert(80, keyPairFields(1, "p", "key-p"));
  const char* path = "./dbfile/src/filedbkeypairmasterindex";
  EXPECT_EQ(checkCode(index, keyPairFields(2, "q", "key-q"), path), 0);
  EXPECT_EQ(checkCode(index, keyPairFields(1, "p", "key-p"), path), 574020);
  // Label and public key both clash, and the label is reported because it is checked first.
  EXPECT_EQ(checkCode(index, keyPairFields(2, "p", "key-p"), path), 574021);
  EXPECT_EQ(checkCode(index, keyPairFields(2, "q", "key-p"), path), 574025);  // one public key, one key pair

  index.insert(5080, keyPairFields(2, "q", "key-q"));
  ASSERT_NE(index.find(2), nullptr);
  EXPECT_EQ(index.find(2)->position, 5080u);
  EXPECT_EQ(index.find(2)->subjectPublicKeyInfoHash, key("key-q"));
  EXPECT_EQ(index.subjectPublicKeyInfoHashIndex.find(key("key-q"))->recordID, 2u);

  index.erase(1, *index.find(1));
  EXPECT_EQ(index.find(1), nullptr);
  // The label and public key of the erased record are free again for another identifier.
  EXPECT_EQ(checkCode(index, keyPairFields(3, "p", "key-p"), path), 0);
  index.erase(5080, keyPairFields(2, "q", "key-q"));
  EXPECT_EQ(index.recordIDIndex->size(), 0u);
  EXPECT_EQ(index.labelIndex.size(), 0u);
  EXPECT_EQ(index.subjectPublicKeyInfoHashIndex.size(), 0u);
}

// Identifier, label, signature and unsigned CRL digest must be unique, in that order of checking.
// The issuer may repeat, since one issuer can have several CRLs in the table.
TEST(FileDBCRLMasterIndex, CheckInsertEraseWithSharedIssuer) {
  FileDBCRLMasterIndex index;
  const char* path = "./dbfile/src/filedbcrlmasterindex";
  index.insert(80, crlFields(1, "c1", "sig-1", "tbs-1", "issuer"));
  EXPECT_EQ(checkCode(index, crlFields(2, "c2", "sig-2", "tbs-2", "issuer"), path), 0);  // same issuer is fine
  EXPECT_EQ(checkCode(index, crlFields(1, "c2", "sig-2", "tbs-2", "issuer"), path), 574020);
  // Three rules are broken at once here. The next two lines drop the earlier clashes one by one,
  // so each later code comes to light.
  EXPECT_EQ(checkCode(index, crlFields(2, "c1", "sig-1", "tbs-1", "issuer"), path), 574021);
  EXPECT_EQ(checkCode(index, crlFields(2, "c2", "sig-1", "tbs-1", "issuer"), path), 574022);
  EXPECT_EQ(checkCode(index, crlFields(2, "c2", "sig-2", "tbs-1", "issuer"), path), 574026);

  index.insert(5080, crlFields(2, "c2", "sig-2", "tbs-2", "issuer"));
  using Values = std::vector<std::pair<uint32_t, uint32_t>>;
  // Entries under the shared issuer come back in the order of insertion.
  EXPECT_EQ(walk(index.issuerNameHashIndex, key("issuer")), (Values{{80, 1}, {5080, 2}}));
  EXPECT_EQ(index.find(2)->unsignedCRLHash, key("tbs-2"));

  // Only record 1's entry under the shared issuer may go; record 2 must still be found there.
  index.erase(1, *index.find(1));
  EXPECT_EQ(index.find(1), nullptr);
  EXPECT_EQ(walk(index.issuerNameHashIndex, key("issuer")), (Values{{5080, 2}}));
  EXPECT_EQ(index.labelIndex.find(key("c1")), nullptr);
  EXPECT_EQ(index.signatureHashIndex.find(key("sig-1")), nullptr);
  EXPECT_EQ(index.unsignedCRLHashIndex.find(key("tbs-1")), nullptr);
  EXPECT_NE(index.unsignedCRLHashIndex.find(key("tbs-2")), nullptr);

  // This removes the last entry under the issuer, so the key itself must be gone and find must
  // return null.
  index.erase(5080, crlFields(2, "c2", "sig-2", "tbs-2", "issuer"));
  EXPECT_EQ(index.find(2), nullptr);
  EXPECT_EQ(index.issuerNameHashIndex.find(key("issuer")), nullptr);
  // An emptied index can be filled again. The record is inserted so that the erase of everything
  // has something to remove.
  index.insert(80, crlFields(1, "c1", "sig-1", "tbs-1", "issuer"));
  index.erase();
  EXPECT_EQ(index.find(1), nullptr);
  EXPECT_EQ(index.issuerNameHashIndex.size(), 0u);
}
