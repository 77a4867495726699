// import: a certificate with its private key.
#include <algorithm>

#include "changeset.h"
#include "commands.h"
#include "passwordinput.h"
#include "pki.h"
#include "records.h"
#include "zef/zefasn.h"
#include "zef/zeferrors.h"
#include "zef/zefexception.h"

namespace zefkeydb {

namespace {

// Brings a certificate and its private key into the key table, from a PKCS #12 file or from two
// separate files. Both sources fill the same variables; from there one path checks that key and
// certificate match, picks a label and inserts the record. CA certificates from the PKCS #12 file
// follow as records without keys. Each successful insert registers its deletion with one change
// set, which is committed after the last of them.
constexpr const char* kSource = "./tools/zefkeydb/commands/import";

int run(Context& c, const Options& o) {
  // Both sides are true when nothing is given and false when the two forms are mixed; either way
  // the call is refused. With --cert alone the sides differ, and the next check refuses it for
  // lacking --key.
  if (o[opt::pkcs12].empty() == (o[opt::cert].empty() && o[opt::key].empty())) {
    throw UsageError("'import' needs either --pkcs12 FILE or --cert FILE --key FILE");
  }
  if (o[opt::pkcs12].empty() && (o[opt::cert].empty() || o[opt::key].empty()))
    throw UsageError("--cert and --key go together");
  auto db = openDatabase(c, o, true);
  ZEFASNCertificate cert;
  KeyPtr key;
  std::string friendlyName;
  std::vector<CertPtr> caCertificates;
  if (!o[opt::pkcs12].empty()) {
    c.step("read PKCS #12 file", o[opt::pkcs12]);
    const std::string bytes = readInputFile(o[opt::pkcs12]);
    // The password is fetched before the contents are read, because the PKCS12Contents named c
    // hides the Context for the rest of this block.
    ZEFPasswordEncryptor pw = transferPassword(c, o, db->password(), false);
    PKCS12Contents c = readPKCS12(bytes, pw);
    cert = certificateFromDER(derOf(c.cert.get()));
    key = std::move(c.key);
    friendlyName = c.friendlyName;
    caCertificates = std::move(c.others);
  } else {
    c.step("read certificate", o[opt::cert]);
    cert = certificateFromFile(o[opt::cert]);
    c.step("read key", o[opt::key]);
    std::string text = readInputFile(o[opt::key]);
    if (isEncryptedKeyText(text)) {
      ZEFPasswordEncryptor pw = transferPassword(c, o, db->password(), false);
      key = readPrivateKey(text, &pw);
    } else {
      key = readPrivateKey(text, nullptr);
    }
    wipe(text);
  }
  CertPtr x509 = toX509(cert.getEncoded());
  if (!keyMatchesCertificate(key.get(), x509.get())) {
    throw ToolException(kSource, __LINE__, zef_err::kToolkitArgument,
                        "the private key does not belong to the certificate");
  }
  // The label: as given, else the file's friendly name, else the subject's common name.
  std::string label = o[opt::label].empty() ? friendlyName : o[opt::label];
  if (label.empty()) label = displayName(X509_get_subject_name(x509.get()));
  ZEFDBManager& m = db->manager();
  c.step("import " + quoted(label) + " to", db->keyFile());
  // Checked ahead of the insert so that the message can name the label and point to --label.
  if (m.getKeyCountByIndex(ZEFDBKeyKind::Label, labelObject(label)) != 0) {
    throw ToolException(kSource, __LINE__, zef_err::kDuplicateLabel,
                        "the label " + quoted(label) + " is in use; choose another with --label");
  }
  ChangeSet changes(*db);
  ZEFASNKeyRecord rec = keyRecord(label, cert, o[opt::trusted]);
  // The stored key is under the database password, whatever password protected the input file.
  rec.setPrivateKey(encryptKey(key.get(), db->password()));
  m.insertKey(rec);
  const ZEFASNInteger recordId = rec.getRecordID();
  // recordId is captured by value: it and rec are declared after changes and so are destroyed
  // before it. m refers to the manager of db, which is declared earlier and outlives changes.
  changes.onUndo([&m, recordId] { m.deleteKeyByIndex(ZEFDBKeyKind::RecordID, recordId); });
  // The file's CA certificates become records without keys; one that is
  // here already is passed over.
  Json added = Json::array();
  int64_t present = 0;
  for (const CertPtr& ca : caCertificates) {
    const ZEFASNCertificate caCert = certificateFromDER(derOf(ca.get()));
    std::string name = friendlyNameOf(ca.get());
    if (name.empty()) name = displayName(X509_get_subject_name(ca.get()));
    c.step("import the CA certificate " + quoted(name) + " to", db->keyFile());
    int suffix = 1;
    // Tries labels until the insert succeeds or the certificate proves to be present. A duplicate
    // label only raises suffix, from 1 to 2 and so on, and the record is built again with the next
    // label.
    for (;;) {
      ZEFASNKeyRecord caRec = keyRecord(uniqueLabel(m, name, suffix), caCert, o[opt::trusted]);
      try {
        m.insertKey(caRec);
      } catch (const ZEFException& e) {
        if (e.getError() == zef_err::kDuplicateLabel) {
          ++suffix;
          continue;
        }
        std::unique_ptr<ZEFASNKeyRecord> other =
            isUniqueKeyCollision(e.getError()) ? collidingRecord(m, caCert, e.getError()) : nullptr;
        // The certificate is passed over only if the record it collides with holds the very same
        // encoding. A different certificate, or an error that is no unique-key collision, is
        // thrown on.
        if (!other || other->getCertificate().getEncoded() != caCert.getEncoded()) throw;
        // No deletion is registered here: the record was there before, and undoing this import
        // must not remove it.
        ++present;
        break;
      }
      const ZEFASNInteger caId = caRec.getRecordID();
      changes.onUndo([&m, caId] { m.deleteKeyByIndex(ZEFDBKeyKind::RecordID, caId); });
      added.push(Json::object().set("label", caRec.getLabel().getValue().str()).set("recordId", recordIdOf(caRec)));
      break;
    }
  }
  changes.commit();
  Json j = recordResult("imported", Table::Keys, label, recordIdOf(rec));
  std::string text = recordText("imported", Table::Keys, label, recordIdOf(rec));
  if (!caCertificates.empty()) {
    // The size is read here, before added is moved into the result below. Three certificates, one
    // of them already there, give 2 as records without keys and 1 present already.
    text += "with " + std::to_string(added.size()) + " CA certificate(s) as records without keys" +
            (present != 0 ? ", " + std::to_string(present) + " present already" : "") + "\n";
  }
  j.set("caCertificates", std::move(added));
  j.set("caCertificatesPresent", present);
  emit(c, o, j, text);
  return 0;
}

}  // namespace

extern const CommandDecl importCommand{
    "import",
    "import --db BASE [--label L] (--pkcs12 FILE | --cert FILE --key FILE) [--trusted]",
    "a certificate with its private key",
    {&opt::db, &opt::label, &opt::pkcs12, &opt::cert, &opt::key, &opt::trusted, &opt::pkcs12PasswordFile,
     &opt::pkcs12PasswordEnv},
    "\n  --label L             default: the PKCS #12 friendly name, else the subject's common name\n"
    "  --trusted             mark the records trusted (with --pkcs12, also its CA certificates)\n"
    "A PKCS #12 file's CA certificates become records without keys (labels from their friendly\n"
    "names or common names); those already present are passed over.\n"
    "  --pkcs12-password-file F, --pkcs12-password-env VAR\n"
    "                        password of the PKCS #12 file or of an encrypted PEM key; else asked\n"
    "                        for on a terminal, else the database password\n",
    0,
    run,
    false};

}  // namespace zefkeydb
