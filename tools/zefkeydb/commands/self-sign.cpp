// self-sign: a new key and a self-signed certificate.
#include <algorithm>

#include "commands.h"
#include "extensions.h"
#include "pki.h"
#include "records.h"
#include "zef/zefasn.h"
#include "zef/zeferrors.h"

namespace zefkeydb {

namespace {

// Makes a self-signed certificate and stores it with its encrypted private key in the key table,
// either as a new record or in place of the certificate of an existing one. A renewal takes its
// subject, its carried extensions and, unless --days is given, its length of validity from the old
// certificate. The key must be settled before the extensions, which are built with it, and both
// before the certificate is made. Nothing is written to the table until the new certificate is
// complete.
constexpr const char* kSource = "./tools/zefkeydb/commands/self-sign";

int run(Context& c, const Options& o) {
  const bool renew = !o[opt::renew].empty();
  if (!renew) {
    require(o[opt::label], "--label L", o);
    require(o[opt::subject], "--subject DN", o);
  } else if (!o[opt::subject].empty() || !o[opt::label].empty()) {
    throw UsageError("--renew keeps the record's label and subject; leave out --label and --subject");
  }
  if (o[opt::reuseKey] && !renew) throw UsageError("--reuse-key needs --renew LABEL");
  if (o[opt::reuseKey] && !o[opt::keyType].empty()) throw UsageError("--reuse-key keeps the key; leave out --key-type");
  if (!o[opt::keyType].empty()) checkKeyType(o[opt::keyType]);
  const ExtensionSet asked = extensionsFromOptions(o);
  NamePtr subject = renew ? nullptr : parseSubject(o[opt::subject]);
  const std::string label = renew ? o[opt::renew] : o[opt::label];
  auto db = openDatabase(c, o, true);
  ZEFDBManager& m = db->manager();
  c.step("self-sign " + quoted(label) + " in", db->keyFile());
  std::string keyType = o[opt::keyType].empty() ? kDefaultKeyType : o[opt::keyType];
  std::unique_ptr<ZEFASNKeyRecord> old;
  CertPtr oldCert;
  KeyPtr key;
  int64_t days = o[opt::days].value_or(365);
  if (renew) {
    old = keyByLabel(m, o[opt::renew]);
    if (!old) failNoRecord("no key record labelled " + quoted(o[opt::renew]));
    oldCert = toX509(old->getCertificate().getEncoded());
    // The second argument 0 makes OpenSSL compare names and key identifiers without verifying the
    // signature. Without this test a certificate issued by a CA would be replaced by a self-signed
    // one.
    if (X509_self_signed(oldCert.get(), 0) != 1) {
      throw ToolException(kSource, __LINE__, zef_err::kToolkitArgument,
                          "the certificate of " + quoted(o[opt::renew]) +
                              " is not self-signed; renew it with 'request --renew' and its CA");
    }
    subject.reset(X509_NAME_dup(X509_get_subject_name(oldCert.get())));
    // May fill key, with keyType to match; when key stays null a new one is generated below.
    renewalKey(o, *old, oldCert.get(), db->password(), key, keyType);
    if (!o[opt::days]) {  // as long as the certificate renewed
      const int64_t span = timeOf(X509_get0_notAfter(oldCert.get())) - timeOf(X509_get0_notBefore(oldCert.get()));
      // Adding half a day rounds to the nearest whole day: a span of 31535999 seconds, one second
      // short of 365 days, gives 365 and not 364. A span of one hour would round to 0 and is
      // raised to 1.
      days = std::max<int64_t>(1, (span + 43200) / 86400);
    }
  }
  if (!key) key = generateKey(keyType);
  // A CA unless an end-entity certificate is asked for (names or purposes
  // without --ca-constraint); a renewal keeps what the old one had.
  const bool endEntity = (!o[opt::san].empty() || !o[opt::extKeyUsage].empty()) && !o[opt::caConstraint];
  ExtensionSet extensions = defaultExtensions(!endEntity, o[opt::pathLen], key.get());
  // The order decides which value stands: defaults first, then what the old certificate carried,
  // then what the options ask for.
  if (renew) extensions.copyFrom(X509_get0_extensions(oldCert.get()), carriedExtensionTypes());
  extensions.overlay(asked);
  CertPtr x509 = makeSelfSigned(key.get(), subject.get(), days, &extensions);
  const ZEFASNCertificate cert = certificateFromDER(derOf(x509.get()));
  uint32_t id = 0;
  if (renew) {
    // The old record is changed in place, so its label and whatever else is not set here stay as
    // they were.
    old->setCertificate(cert);
    // The key is encrypted and stored again even when it was reused.
    old->setPrivateKey(encryptKey(key.get(), db->password()));
    // The flag is only added; a renewal without --trusted does not take it away.
    if (o[opt::trusted]) old->setFlags(old->getFlags() | ZEFASNKeyRecord::Trusted);
    // The record is found by label because that is what a renewal leaves alone, whereas the
    // certificate, and its signature with it, is new.
    m.updateKeyByIndex(ZEFDBKeyKind::Label, *old);
    id = recordIdOf(*old);
  } else {
    ZEFASNKeyRecord rec = keyRecord(label, cert, o[opt::trusted]);
    rec.setPrivateKey(encryptKey(key.get(), db->password()));
    m.insertKey(rec);
    id = recordIdOf(rec);
  }
  Json j = recordResult(renew ? "renewed" : "self-signed", Table::Keys, label, id);
  j.set("subject", nameText(subject.get()));
  j.set("keyType", keyType);
  // Read from the final extension set, so it reflects the old certificate and the options as well
  // as the defaults.
  j.set("ca", isCA(extensions));
  j.set("notAfter", formatTime(timeOf(X509_get0_notAfter(x509.get()))));
  j.set("reusedKey", o[opt::reuseKey]);
  emit(c, o, j, recordText(renew ? "renewed" : "self-signed", Table::Keys, label, id));
  return 0;
}

}  // namespace

extern const CommandDecl selfSignCommand{
    "self-sign",
    "self-sign --db BASE (--label L --subject DN | --renew LABEL [--reuse-key]) [--days N] [--key-type TYPE] "
    "[EXTENSIONS] [--trusted]",
    "a new key and a self-signed certificate",
    {&opt::db, &opt::label, &opt::subject, &opt::days, &opt::keyType, &opt::trusted, &opt::san, &opt::keyUsage,
     &opt::extKeyUsage, &opt::caConstraint, &opt::pathLen, &opt::renew, &opt::reuseKey},
    newKeyHelp() +
        std::string("  --days N              validity in days (default 365)\n"
                    "  --trusted             mark the record trusted\n"
                    "Without --san and --ext-key-usage, or with --ca-constraint, the certificate is a CA\n"
                    "(CA:TRUE, keyCertSign, cRLSign); with either of them and no --ca-constraint, an end-entity\n"
                    "certificate (CA:FALSE, digitalSignature). --renew replaces the record's certificate (and key).\n"),
    0,
    run,
    false};

}  // namespace zefkeydb
