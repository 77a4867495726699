// receive: the signed certificate of a pending request.
#include <algorithm>

#include "changeset.h"
#include "commands.h"
#include "pki.h"
#include "records.h"
#include "zef/zefasn.h"
#include "zef/zeferrors.h"

namespace zefkeydb {

namespace {

// Finds the pending request that has the certificate's public key, stores the certificate with the
// request's private key as a key record, then deletes the request. A key record with the same
// label and subject is updated in place; otherwise a new one is inserted. Either change registers
// its undo with the ChangeSet, and the commit comes only once the request is deleted, so a failure
// in between does not leave half the work committed.
constexpr const char* kSource = "./tools/zefkeydb/commands/receive";

int run(Context& c, const Options& o) {
  require(o[opt::cert], "--cert FILE", o);
  c.step("read certificate", o[opt::cert]);
  ZEFASNCertificate cert = certificateFromFile(o[opt::cert]);
  auto db = openDatabase(c, o, true);
  ZEFDBManager& m = db->manager();
  c.step("receive " + o[opt::cert] + " in", db->keyFile());
  if (!m.isKeyPairEnabled()) {
    if (fileExists(db->keyPairFile())) {
      // The file is there but did not open: the system or enabling it
      // again gives the reason.
      c.step("open", db->keyPairFile());
      // The system's own error is the more precise reason, so it is asked first; with none,
      // enabling the table is tried.
      if (const int err = openError(db->keyPairFile())) {
        throw ToolException(kSource, __LINE__, zef_err::kFileOpen, "file cannot be opened", err);
      }
      m.enableKeyPair();
      if (!m.isKeyPairEnabled()) {
        throw ToolException(kSource, __LINE__, zef_err::kFileOpen, "the requests table cannot be opened");
      }
      c.step("receive " + o[opt::cert] + " in", db->keyFile());
    } else {
      failNoRecord("the database has no pending requests (no " + db->keyPairFile() + ")");
    }
  }
  // The public key alone ties certificate and request together; labels play no part. The record
  // stays in memory after its deletion below, for its key and label.
  std::unique_ptr<ZEFASNKeyPairRecord> pending(
      m.getKeyPairByIndex(ZEFDBKeyPairKind::SubjectPublicKeyInfo, cert.getSubjectPublicKeyInfo()));
  // The request is dereferenced from here on, so failNoRecord must not return.
  if (!pending) failNoRecord("no pending request has the public key of " + o[opt::cert]);
  const std::string label = o[opt::label].empty() ? pending->getLabel().getValue().str() : o[opt::label];
  // A key record with the label and the certificate's subject is renewed:
  // its certificate and key are replaced, its flags stay.
  std::unique_ptr<ZEFASNKeyRecord> renewed = keyByLabel(m, label);
  if (renewed) {
    CertPtr before = toX509(renewed->getCertificate().getEncoded());
    CertPtr after = toX509(cert.getEncoded());
    // Another subject under the same label is not a renewal. Dropping the pointer selects the
    // insert path, where that label is already in use.
    if (X509_NAME_cmp(X509_get_subject_name(before.get()), X509_get_subject_name(after.get())) != 0) renewed.reset();
  }
  ChangeSet changes(*db);
  uint32_t id = 0;
  if (renewed) {
    // Copied before the setters run, so that the undo can restore the old certificate, key and
    // flags.
    const ZEFASNKeyRecord before = *renewed;
    renewed->setCertificate(cert);
    renewed->setPrivateKey(pending->getKeyPair().getPrivateKey());
    // The option can only add the flag; leaving it out does not take trust away from a renewed
    // record.
    if (o[opt::trusted]) renewed->setFlags(renewed->getFlags() | ZEFASNKeyRecord::Trusted);
    m.updateKeyByIndex(ZEFDBKeyKind::Label, *renewed);
    changes.onUndo([&m, before] {
      // The captured copy is const inside the lambda, so the update gets a modifiable one.
      ZEFASNKeyRecord r = before;
      m.updateKeyByIndex(ZEFDBKeyKind::Label, r);
    });
    id = recordIdOf(*renewed);
  } else {
    ZEFASNKeyRecord rec = keyRecord(label, cert, o[opt::trusted]);
    rec.setPrivateKey(pending->getKeyPair().getPrivateKey());
    m.insertKey(rec);
    // Read after the insert and captured by value, because rec is gone by the time an undo may
    // run.
    const ZEFASNInteger recordId = rec.getRecordID();
    changes.onUndo([&m, recordId] { m.deleteKeyByIndex(ZEFDBKeyKind::RecordID, recordId); });
    id = recordIdOf(rec);
  }
  // If nothing was deleted, the failure comes before the commit, while the undo registered above
  // still applies.
  if (!m.deleteKeyPairByIndex(ZEFDBKeyPairKind::SubjectPublicKeyInfo, cert.getSubjectPublicKeyInfo())) {
    failNoRecord("the pending request vanished");
  }
  changes.commit();
  // The pointer doubles as the flag for which path was taken.
  Json j = recordResult(renewed ? "renewed" : "received", Table::Keys, label, id);
  j.set("request", pending->getLabel().getValue().str());
  j.set("renewed", static_cast<bool>(renewed));
  emit(c, o, j, recordText(renewed ? "renewed" : "received", Table::Keys, label, id));
  return 0;
}

}  // namespace

extern const CommandDecl receiveCommand{"receive",
                                        "receive --db BASE --cert FILE [--label L] [--trusted]",
                                        "the signed certificate of a pending request",
                                        {&opt::db, &opt::cert, &opt::label, &opt::trusted},
                                        "",
                                        0,
                                        run,
                                        false};

}  // namespace zefkeydb
