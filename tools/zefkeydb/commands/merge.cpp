// merge: every record of another database that is not here yet.
#include <sys/stat.h>

#include <iostream>

#include "commands.h"
#include "longwork.h"
#include "passwordinput.h"
#include "pki.h"
#include "records.h"
#include "zef/zefasn.h"
#include "zef/zeferrors.h"
#include "zef/zefexception.h"

namespace zefkeydb {

namespace {

// Copies records from another database into this one in two phases. First the other database is
// read, keys and requests already here are passed over, and the rest are held in memory with their
// private keys encrypted under this database's password. Then missing tables are set up, surplus
// default flags are cleared and the records are inserted within one batch. Inserting goes through
// insertAll, which renames on a label collision and counts other known collisions as skipped. The
// skipped counts of both phases are added up for the report.
constexpr const char* kSource = "./tools/zefkeydb/commands/merge";

const TextOption kFrom{"from", "--from OTHER          the other database", true};

// True when both paths name the same existing file.
bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  // Comparing device and inode catches links and other spellings of a path, such as a/db and
  // ./a/db. If either file cannot be examined the answer is false, and opening it is left to
  // report the reason.
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Renamed records are counted in added as well, so a table's total is added plus skipped, without
// renamed.
struct MergeCount {
  size_t added = 0;
  size_t renamed = 0;  // added under a new label, the label being taken here
  size_t skipped = 0;  // already present: a unique key other than the label is taken
};

Json countJson(const MergeCount& c) {
  return Json::object()
      .set("added", static_cast<int64_t>(c.added))
      .set("renamed", static_cast<int64_t>(c.renamed))
      .set("skipped", static_cast<int64_t>(c.skipped));
}

std::string countText(const char* table, const MergeCount& c) {
  return std::string(table) + ": " + std::to_string(c.added) + " added (" + std::to_string(c.renamed) +
         " under a new label), " + std::to_string(c.skipped) + " already present\n";
}

// Inserts every record; a taken label gets " (2)", " (3)", ...; a record
// whose other unique keys are taken is present already.
template <class Record, class Insert>
MergeCount insertAll(std::vector<Record>& records, const Insert& insert, bool (*present)(long),
                     std::vector<bool>* added = nullptr) {
  MergeCount c;
  // Sized up front so that entry i belongs to records[i], whatever becomes of that record.
  if (added != nullptr) added->assign(records.size(), false);
  for (size_t i = 0; i < records.size(); ++i) {
    Record& rec = records[i];
    // Kept from before the first rename, so that suffixes replace one another and do not pile up
    // as "CA (2) (3)".
    const std::string base = rec.getLabel().getValue().str();
    // The loop repeats only after a label collision. If "CA" and "CA (2)" are both taken, the
    // third try stores "CA (3)", which counts once in added and once in renamed.
    for (int suffix = 1;;) {
      try {
        insert(rec);
        ++c.added;
        if (added != nullptr) (*added)[i] = true;
        if (suffix > 1) ++c.renamed;
        break;
      } catch (const ZEFException& e) {
        // Tested before present, so that a taken label leads to a new name and not to a skipped
        // record. A renamed record can still collide on another key in the next round and is then
        // skipped.
        if (e.getError() == zef_err::kDuplicateLabel) {
          rec.setLabel(labelObject(base + " (" + std::to_string(++suffix) + ")"));
          continue;
        }
        // Only the codes that present accepts mean "already here". Anything else leaves insertAll,
        // and the caller never reaches its commit.
        if (!present(e.getError())) throw;
        ++c.skipped;
        break;
      }
    }
  }
  return c;
}

bool keyPairPresent(long code) { return code == zef_err::kDuplicatePublicKey; }
bool crlPresent(long code) { return code == zef_err::kDuplicateSignature || code == zef_err::kDuplicateUnsignedCRL; }

int run(Context& c, const Options& o) {
  if (o[kFrom].empty()) throw UsageError("'merge' needs --from OTHER");
  // The plain comparison also catches equal names when the key file does not exist, a case in
  // which sameFile answers false.
  if (o[kFrom] == o[opt::db] || sameFile(o[kFrom] + kKeySuffix, o[opt::db] + kKeySuffix)) {
    throw UsageError("--from names this database; merge needs another one");
  }
  auto db = openDatabase(c, o, true);
  ZEFPasswordEncryptor fromPassword;
  if (!o[opt::fromPasswordFile].empty()) {
    fromPassword = passwordFromFile(c, "--from-password-file", o[opt::fromPasswordFile]);
  } else if (!o[opt::fromPasswordEnv].empty()) {
    fromPassword = passwordFromEnv("--from-password-env", o[opt::fromPasswordEnv]);
  } else {
    // Without a password option the other database is assumed to share this one's password, and
    // the notice says so before the opening is tried.
    fromPassword = db->password();
    std::cerr << "zefkeydb: opening " << o[kFrom] << " with the password of " << o[opt::db] << "\n";
  }

  // Everything of the other database is read, and every key re-encrypted,
  // before anything changes here: a key that does not decrypt stops the
  // merge with this database untouched. Records whose unique keys are here
  // already are passed over without decrypting their keys.
  std::vector<ZEFASNKeyRecord> keys;
  std::vector<ZEFASNKeyPairRecord> pairs;
  std::vector<ZEFASNCRLRecord> crls;
  size_t reencrypted = 0;
  MergeCount seenKeys;
  MergeCount seenPairs;
  {
    ZEFDBManager& here = db->manager();
    // Lives only in this block, so the other database is done with before the first insert here.
    // What is needed later goes into new records in the vectors outside.
    Database other(c, o[kFrom], fromPassword, o[opt::wait]);
    other.open(false);
    ZEFDBManager& from = other.manager();
    // A table file of the other database that is there but did not open
    // would be passed over silently: enabling it again yields the reason.
    if (!from.isKeyPairEnabled() && fileExists(other.keyPairFile())) {
      c.step("open", other.keyPairFile());
      from.enableKeyPair();
      if (!from.isKeyPairEnabled()) throw ZEFDBException(kSource, __LINE__, zef_err::kKeyPairTableDisabled);
    }
    if (!from.isCRLEnabled() && fileExists(other.crlFile())) {
      c.step("open", other.crlFile());
      from.enableCRL();
      if (!from.isCRLEnabled()) throw ZEFDBException(kSource, __LINE__, zef_err::kCRLTableDisabled);
    }
    auto reencrypt = [&](const ZEFASNEncryptedPrivateKeyInfo& key, const std::string& label) {
      // Naming the record first makes a failed decryption point to the key that caused it.
      c.step("decrypt the key of " + quoted(label) + " in", other.keyFile());
      // The decrypted key is held by a temporary that ends with this statement; only the encrypted
      // result is kept.
      ZEFASNEncryptedPrivateKeyInfo result = encryptKey(decryptKey(key, fromPassword).get(), db->password());
      // Counts conversions, not inserts: a key whose record later turns out to be present in
      // insertAll stays counted.
      ++reencrypted;
      return result;
    };
    c.step("read", other.keyFile());
    forEachKey(from, [&](ZEFASNKeyRecord& r) {
      const ZEFASNCertificate& cert = r.getCertificate();
      // One match among the three is enough to pass the record over, and this comes before
      // reencrypt so that its key is never decrypted.
      if (here.getKeyCountByIndex(ZEFDBKeyKind::Signature, cert.getSignatureValue()) != 0 ||
          here.getKeyCountByIndex(ZEFDBKeyKind::TBSCertificate, cert.getTBSCertificate()) != 0 ||
          here.getKeyCountByIndex(ZEFDBKeyKind::IssuerAndSerialNumber, ZEFASNUtility::getIssuerAndSerialNumber(cert)) !=
              0) {
        ++seenKeys.skipped;
        return;
      }
      // The new record takes over label, flags, certificate and key. The record ID from the other
      // database is not carried across.
      ZEFASNKeyRecord rec;
      rec.setLabel(r.getLabel());
      rec.setFlags(r.getFlags());
      rec.setCertificate(r.getCertificate());
      if (r.hasPrivateKey()) rec.setPrivateKey(reencrypt(r.getPrivateKey(), r.getLabel().getValue().str()));
      keys.push_back(std::move(rec));
    });
    c.step("read", other.keyPairFile());
    forEachKeyPair(from, [&](ZEFASNKeyPairRecord& r) {
      // If the requests table is not enabled here there is nothing to compare with, so every
      // request is collected and the table is set up later.
      if (here.isKeyPairEnabled() && here.getKeyPairCountByIndex(ZEFDBKeyPairKind::SubjectPublicKeyInfo,
                                                                 r.getKeyPair().getSubjectPublicKeyInfo()) != 0) {
        ++seenPairs.skipped;
        return;
      }
      ZEFASNKeyPairRecord rec;
      rec.setLabel(r.getLabel());
      rec.getKeyPair().getRequest() = r.getKeyPair().getRequest();
      rec.getKeyPair().getPrivateKey() = reencrypt(r.getKeyPair().getPrivateKey(), r.getLabel().getValue().str());
      pairs.push_back(std::move(rec));
    });
    c.step("read", other.crlFile());
    // CRLs are collected without a look at this database, having no key to decrypt; duplicates
    // show up at the insert and are counted through crlPresent.
    forEachCRL(from, [&](ZEFASNCRLRecord& r) {
      ZEFASNCRLRecord rec;
      rec.setLabel(r.getLabel());
      rec.setCRL(r.getCRL());
      crls.push_back(std::move(rec));
    });
  }

  // A table is asked for only when there is something to put in it, so a merge of keys alone does
  // not create the other files.
  if (!pairs.empty()) db->ensureKeyPairTable();
  if (!crls.empty()) db->ensureCRLTable();
  ZEFDBManager& m = db->manager();

  // At most one default key: a merged record keeps flag 2 only when this
  // database has no default yet.
  bool haveDefault = false;
  forEachKey(m, [&](ZEFASNKeyRecord& r) { haveDefault = haveDefault || (r.getFlags() & ZEFASNKeyRecord::DefaultKey); });
  // Runs parallel to keys, as keyAdded does below, so that the two can be combined by index.
  std::vector<bool> clearedDefault(keys.size(), false);
  for (size_t i = 0; i < keys.size(); ++i) {
    if ((keys[i].getFlags() & ZEFASNKeyRecord::DefaultKey) == 0) continue;
    if (haveDefault) {
      keys[i].setFlags(keys[i].getFlags() & ~static_cast<uint32_t>(ZEFASNKeyRecord::DefaultKey));
      clearedDefault[i] = true;
    }
    // The first merged default takes the free place. With no default here and two coming in, the
    // first keeps its flag and the second is cleared.
    haveDefault = true;
  }

  // Every insert below is one step with the others (a batch), and a signal
  // stops the merge between two of them.
  Batch batch(*db);
  size_t changes = 0;
  Progress bar("merging", keys.size() + pairs.size() + crls.size());
  c.step("merge into", db->keyFile());
  std::vector<bool> keyAdded;
  MergeCount k = insertAll(
      keys,
      [&](ZEFASNKeyRecord& r) {
        // Runs before each attempt, including retries under a new label, and is told how many
        // inserts have gone through.
        checkInterrupt(changes);
        m.insertKey(r);
        bar.step(++changes);
      },
      isUniqueKeyCollision, &keyAdded);
  // Adds the records passed over while reading to those that collided at the insert: 5 and 1 are
  // reported as 6 already present.
  k.skipped += seenKeys.skipped;
  size_t defaultsCleared = 0;
  // A cleared flag is reported only for a record that was really added; one that was skipped
  // changed nothing here.
  for (size_t i = 0; i < keys.size(); ++i) defaultsCleared += clearedDefault[i] && keyAdded[i] ? 1 : 0;
  c.step("merge into", db->keyPairFile());
  MergeCount p = insertAll(
      pairs,
      [&](ZEFASNKeyPairRecord& r) {
        checkInterrupt(changes);
        m.insertKeyPair(r);
        bar.step(++changes);
      },
      keyPairPresent);
  p.skipped += seenPairs.skipped;
  c.step("merge into", db->crlFile());
  const MergeCount l = insertAll(
      crls,
      [&](ZEFASNCRLRecord& r) {
        checkInterrupt(changes);
        m.insertCRL(r);
        bar.step(++changes);
      },
      crlPresent);
  // The commit covers all three tables, so the step goes back to the key file and a failure is not
  // blamed on the CRL file.
  c.step("merge into", db->keyFile());
  // Must come after the last insert: an exception from any of the three loops leaves the function
  // before this point, with the batch not committed.
  batch.commit();
  bar.step(keys.size() + pairs.size() + crls.size());  // present records were passed over
  bar.finish();

  Json j = Json::object();
  j.set("action", "merged");
  j.set("base", o[opt::db]);
  j.set("from", o[kFrom]);
  j.set("keys", countJson(k));
  j.set("requests", countJson(p));
  j.set("crls", countJson(l));
  j.set("keysReencrypted", static_cast<int64_t>(reencrypted));
  j.set("defaultsCleared", static_cast<int64_t>(defaultsCleared));
  std::string text = "merged " + o[kFrom] + " into " + o[opt::db] + "\n" + countText("keys", k) +
                     countText("requests", p) + countText("crls", l);
  if (defaultsCleared != 0) {
    text += std::to_string(defaultsCleared) + " merged key record(s) no longer marked default (" + o[opt::db] +
            " has its default key)\n";
  }
  emit(c, o, j, text);
  return 0;
}

}  // namespace

extern const CommandDecl mergeCommand{
    "merge",
    "merge --db BASE --from OTHER [--from-password-file F | --from-password-env VAR]",
    "every record of another database that is not here yet",
    {&opt::db, &kFrom, &opt::fromPasswordFile, &opt::fromPasswordEnv},
    "\n  --from OTHER          the database to take records from (any format; opened read-only)\n"
    "  --from-password-file F  its password (default: the password of this database)\n"
    "  --from-password-env VAR its password from the environment variable VAR\n",
    0,
    run,
    false};

}  // namespace zefkeydb
