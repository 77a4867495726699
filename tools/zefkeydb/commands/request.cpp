// request: a new key pair and its certificate request.
#include <algorithm>

#include "commands.h"
#include "extensions.h"
#include "pki.h"
#include "records.h"
#include "zef/zefasn.h"

namespace zefkeydb {

namespace {

// Settles a subject, a key and a set of extensions, builds a certificate request from them and
// keeps the encrypted private key with it in the key pair table. For a plain request the three
// come from the options; with --renew the subject and some extensions are taken from the
// certificate of a key record, and the key may be its own. Options are checked before the database
// is opened. The record is inserted before the PEM file is written, so a failed write does not
// leave a request on disk whose key was never stored.
int run(Context& c, const Options& o) {
  const bool renew = !o[opt::renew].empty();
  if (!renew) {
    require(o[opt::label], "--label L", o);
    require(o[opt::subject], "--subject DN", o);
  } else if (!o[opt::subject].empty()) {
    throw UsageError("--renew takes the subject of the record renewed; leave out --subject");
  }
  if (o[opt::reuseKey] && !renew) throw UsageError("--reuse-key needs --renew LABEL");
  if (o[opt::reuseKey] && !o[opt::keyType].empty()) throw UsageError("--reuse-key keeps the key; leave out --key-type");
  require(o[opt::out], "--out REQ.pem", o);
  if (!o[opt::keyType].empty()) checkKeyType(o[opt::keyType]);
  const ExtensionSet asked = extensionsFromOptions(o);
  // With --renew the subject stays null until the old certificate has been read below.
  NamePtr subject = renew ? nullptr : parseSubject(o[opt::subject]);
  // '--renew web' without --label stores the request under 'web' too, the same label as the key
  // record.
  const std::string label = o[opt::label].empty() ? o[opt::renew] : o[opt::label];
  auto db = openDatabase(c, o, true);
  // The key pair table has to be there for insertKeyPair further down, and the manager is fetched
  // only after this call.
  db->ensureKeyPairTable();
  ZEFDBManager& m = db->manager();
  c.step("request " + quoted(label) + " in", db->keyPairFile());
  ExtensionSet extensions;
  KeyPtr key;
  std::string keyType = o[opt::keyType].empty() ? kDefaultKeyType : o[opt::keyType];
  if (renew) {
    c.step("renew " + quoted(o[opt::renew]) + " in", db->keyFile());
    std::unique_ptr<ZEFASNKeyRecord> old = keyByLabel(m, o[opt::renew]);
    if (!old) failNoRecord("no key record labelled " + quoted(o[opt::renew]));
    CertPtr oldCert = toX509(old->getCertificate().getEncoded());
    // The name belongs to oldCert, which is freed at the end of this block, while subject is used
    // after it; hence the copy.
    subject.reset(X509_NAME_dup(X509_get_subject_name(oldCert.get())));
    extensions.copyFrom(X509_get0_extensions(oldCert.get()), carriedExtensionTypes());
    // Fills key and keyType by reference. A key still null afterwards is generated below, as for a
    // plain request.
    renewalKey(o, *old, oldCert.get(), db->password(), key, keyType);
    c.step("request " + quoted(label) + " in", db->keyPairFile());
  }
  // Laid on after the carried extensions, so that what the options ask for has the last word.
  extensions.overlay(asked);
  if (!key) key = generateKey(keyType);
  ReqPtr req = makeRequest(key.get(), subject.get(), extensions.empty() ? nullptr : &extensions);
  const ZEFBuffer der = derOf(req.get());
  ZEFASNKeyPairRecord rec;
  rec.setLabel(labelObject(label));
  // The record and the PEM file are made from the same DER bytes.
  ZEFASNUtility::setDEREncoding(rec.getKeyPair().getRequest(), der);
  rec.getKeyPair().getPrivateKey() = encryptKey(key.get(), db->password());
  m.insertKeyPair(rec);
  c.step("write request", o[opt::out]);
  writeOutputFile(c, o[opt::out], ZEFASNUtility::encodePEM(der, "CERTIFICATE REQUEST"), false);
  Json j = recordResult("requested", Table::Requests, label, recordIdOf(rec));
  j.set("file", o[opt::out]);
  j.set("subject", nameText(subject.get()));
  j.set("keyType", keyType);
  j.set("renews", renew ? Json(o[opt::renew]) : Json());
  j.set("reusedKey", o[opt::reuseKey]);
  emit(c, o, j,
       recordText("requested", Table::Requests, label, recordIdOf(rec)) + "request written to " + o[opt::out] + "\n");
  return 0;
}

}  // namespace

extern const CommandDecl requestCommand{
    "request",
    "request --db BASE (--label L --subject DN | --renew LABEL [--reuse-key]) [--key-type TYPE] [EXTENSIONS] "
    "--out REQ.pem [--force]",
    "a new key pair and its certificate request",
    {&opt::db, &opt::label, &opt::subject, &opt::keyType, &opt::out, &opt::san, &opt::keyUsage, &opt::extKeyUsage,
     &opt::caConstraint, &opt::pathLen, &opt::renew, &opt::reuseKey, &opt::force},
    newKeyHelp() +
        std::string("  --force               replace REQ.pem when it exists\n"
                    "--label defaults to LABEL with --renew; 'receive' of the answer replaces that record.\n"),
    0,
    run,
    false};

}  // namespace zefkeydb
