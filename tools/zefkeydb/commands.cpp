// What the commands share: opening the database, reporting a result, and
// the small lookups several commands make.
#include "commands.h"

#include <ctime>
#include <iostream>

#include "longwork.h"
#include "passwordinput.h"
#include "pki.h"
#include "records.h"
#include "registry.h"
#include "session.h"
#include "zef/zefasn.h"
#include "zef/zeferrors.h"
#include "zef/zefexception.h"

namespace zefkeydb {

namespace {

// Takes a parsed command line to its handler and holds the helpers the handlers share. runCommand
// answers version and help itself, finds the command, checks what can be checked cheaply, then
// runs the handler between loading and unloading the plugin. A handler opens its database with
// openDatabase, works through its manager and gives emit both a Json value and a text, of which
// one is printed. Errors leave as exceptions: UsageError for a wrong command line, ToolException
// with a zef_err code for failures such as a missing record.
constexpr const char* kSource = "./tools/zefkeydb/commands";

}  // namespace

// The option text is put after "needs" as it stands, so it can carry a placeholder: "--label L"
// gives "'add-crl' needs --label L".
void require(const std::string& value, const char* option, const Options& o) {
  if (value.empty()) throw UsageError("'" + o.command + "' needs " + option);
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// The one table of those allowed that holds the label.
Table tableOfLabel(ZEFDBManager& m, const Options& o) {
  std::vector<Table> found = tablesWithLabel(m, parseTables(o[opt::table]), o[opt::label]);
  // failNoRecord does not return, so found holds at least one table from here on and front() is
  // valid.
  if (found.empty()) failNoRecord("no record labelled " + quoted(o[opt::label]));
  // A label may be in several tables at once. Taking the first could make a command act on a
  // record the user did not mean, so the choice is left to --table.
  if (found.size() > 1) {
    std::string names;
    for (Table t : found) names += std::string(names.empty() ? "" : " and ") + tableName(t);
    throw UsageError("the label " + quoted(o[opt::label]) + " is in " + names + "; choose one with --table");
  }
  return found.front();
}

Json recordResult(const char* action, Table t, const std::string& label, uint32_t id) {
  Json j = Json::object();
  j.set("action", action);
  j.set("table", tableName(t));
  j.set("label", label);
  j.set("recordId", id);
  return j;
}

std::string recordText(const char* action, Table t, const std::string& label, uint32_t id) {
  // The text ends its own line because emit adds a newline only to JSON. Label web with id 7 gives
  // "added 'web' (record 7) in " and the table's name.
  return std::string(action) + " " + quoted(label) + " (record " + std::to_string(id) + ") in " + tableName(t) + "\n";
}

bool isUniqueKeyCollision(long code) {
  // A duplicate label is left out because another label cures it, as addBundle does. Keep these
  // codes the same as those collidingRecord can look up.
  return code == zef_err::kDuplicateSignature || code == zef_err::kDuplicateUnsignedCert ||
         code == zef_err::kDuplicateIssuerSerial;
}

// The record that holds the unique key a certificate collided on.
std::unique_ptr<ZEFASNKeyRecord> collidingRecord(ZEFDBManager& m, const ZEFASNCertificate& cert, long code) {
  // Stays null for a code that names no unique key, so callers must test the result. A record that
  // is found belongs to the returned pointer.
  ZEFASNKeyRecord* r = nullptr;
  if (code == zef_err::kDuplicateSignature) r = m.getKeyByIndex(ZEFDBKeyKind::Signature, cert.getSignatureValue());
  if (code == zef_err::kDuplicateUnsignedCert) {
    r = m.getKeyByIndex(ZEFDBKeyKind::TBSCertificate, cert.getTBSCertificate());
  }
  if (code == zef_err::kDuplicateIssuerSerial) {
    r = m.getKeyByIndex(ZEFDBKeyKind::IssuerAndSerialNumber, ZEFASNUtility::getIssuerAndSerialNumber(cert));
  }
  return std::unique_ptr<ZEFASNKeyRecord>(r);
}

std::string uniqueLabel(ZEFDBManager& m, const std::string& base, int& suffix) {
  // suffix is left at the number of the label returned, so a caller whose insert still fails can
  // raise it and go on from there. With "CA" and "CA (2)" taken and suffix 1, the result is "CA
  // (3)" and suffix is 3. The label is not reserved.
  for (;; ++suffix) {
    std::string candidate = suffix <= 1 ? base : base + " (" + std::to_string(suffix) + ")";
    if (m.getKeyCountByIndex(ZEFDBKeyKind::Label, labelObject(candidate)) == 0) return candidate;
  }
}

ZEFASNKeyRecord keyRecord(const std::string& label, const ZEFASNCertificate& cert, bool trusted) {
  ZEFASNKeyRecord rec;
  rec.setLabel(labelObject(label));
  // Flags are written in both cases; 0 means not trusted. Nothing is stored until the caller
  // inserts the record.
  rec.setFlags(trusted ? static_cast<uint32_t>(ZEFASNKeyRecord::Trusted) : 0u);
  rec.setCertificate(cert);
  return rec;
}

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

void failNoRecord(const std::string& what) { throw ToolException(kSource, __LINE__, zef_err::kNoMatchingRecord, what); }

std::unique_ptr<Database> openDatabase(Context& c, const Options& o, bool readWrite) {
  auto db = std::make_unique<Database>(c, o[opt::db], databasePassword(c, o, false), o[opt::wait]);
  // --read-only wins over the command's own wish to write.
  db->open(readWrite && !o[opt::readOnly]);
  // Asked after open, when the manager is there to answer. An expired password only warns, on
  // standard error so that it stays out of the result, and the command goes on.
  if (db->manager().hasDBPasswordExpired()) {
    std::cerr << "zefkeydb: warning: the password of " << o[opt::db] << " expired on "
              << formatTime(db->manager().getDBPasswordExpirationTime()) << "; change it with 'zefkeydb password'\n";
  }
  return db;
}

void emit(const Context& c, const Options& o, const Json& json, const std::string& text) {
  // A file written to standard output keeps it to itself.
  std::ostream& out = c.standardOutputTaken() ? std::cerr : std::cout;
  if (o[opt::json]) {
    out << json.dump() << "\n";
  } else {
    out << text;
  }
  out.flush();
}

// The key of a renewal: with --reuse-key the old record's own (decrypted),
// else none yet and, without --key-type, the old certificate's key type.
void renewalKey(const Options& o, const ZEFASNKeyRecord& old, X509* oldCert, const ZEFPasswordEncryptor& password,
                KeyPtr& key, std::string& keyType) {
  // key is set only with --reuse-key, and keyType keeps its value when --key-type is given or the
  // old key's type has no name. The caller therefore sets keyType to its default before the call.
  if (o[opt::reuseKey]) {
    if (!old.hasPrivateKey()) {
      throw ToolException(kSource, __LINE__, zef_err::kASNMissing,
                          "the record " + quoted(o[opt::renew]) + " has no private key to reuse");
    }
    key = decryptKey(old.getPrivateKey(), password);
    // The type follows the reused key itself, whatever keyType held before.
    keyType = keyTypeOf(key.get());
  } else if (o[opt::keyType].empty()) {
    // The public key is borrowed from oldCert and must not be freed here.
    const std::string same = keyTypeOf(X509_get0_pubkey(oldCert));
    if (!same.empty()) keyType = same;
  }
}

uint32_t expirationFromDays(const std::optional<int64_t>& days) {
  // No option and 0 days both mean that the password never expires. Otherwise the result is a
  // point in time: 30 days is now plus 2592000 seconds.
  if (!days || *days == 0) return 0;
  return static_cast<uint32_t>(now() + *days * 86400);
}

std::string fileOf(const Database& db, Table t) {
  // There is no default case, so a compiler can warn here when Table gains a value. Requests are
  // kept in the key pair file, the same pairing enableTable uses.
  switch (t) {
    case Table::Keys:
      return db.keyFile();
    case Table::Requests:
      return db.keyPairFile();
    case Table::CRLs:
      return db.crlFile();
  }
  return std::string();
}

void enableTable(ZEFDBManager& m, Table t) {
  switch (t) {
    case Table::Keys:
      m.enableKey();
      break;
    case Table::Requests:
      m.enableKeyPair();
      break;
    case Table::CRLs:
      m.enableCRL();
      break;
  }
}

const std::vector<Table>& allTables() {
  // Built on the first call and kept until the program ends, so the reference stays valid. A new
  // table has to be added here as well as in fileOf and enableTable.
  static const std::vector<Table> tables = {Table::Keys, Table::Requests, Table::CRLs};
  return tables;
}

ZEFASNEncryptedPrivateKeyInfo reencrypt(const ZEFASNEncryptedPrivateKeyInfo& key, const ZEFPasswordEncryptor& from,
                                        const ZEFPasswordEncryptor& to, const std::string& what) {
  try {
    // The decrypted key is a temporary that lives until encryptKey has returned, so the raw
    // pointer is valid for the whole call. The key passed in is left as it was.
    return encryptKey(decryptKey(key, from).get(), to);
  } catch (const ZEFException& e) {
    // Keeps the error code and adds which record it was, which the functions called here are not
    // told.
    throw ToolException(
        kSource, __LINE__, e.getError(),
        "the private key of " + what + " does not decrypt with the database password (" + codeText(e.getError()) + ")");
  }
}

std::unique_ptr<ZEFASNKeyRecord> requireKey(ZEFDBManager& m, const std::string& label) {
  std::unique_ptr<ZEFASNKeyRecord> r = keyByLabel(m, label);
  // The result is never null; call keyByLabel where a missing record is a normal case.
  if (!r) failNoRecord("no key record labelled " + quoted(label));
  return r;
}

void emitShown(const Context& c, const Options& o, Json result, const std::vector<RecordView>& views) {
  Json records = Json::array();
  std::string text;
  // Read once, so that every record is judged against the same moment.
  const int64_t t = now();
  for (const RecordView& v : views) {
    Json j = toJson(v, t);
    j.set("text", showText(v));
    records.push(std::move(j));
    text += (text.empty() ? "" : "\n") + showText(v);
  }
  // result is the function's own copy, so the members the caller put in stay beside "records". No
  // views give an empty array and an empty text.
  emit(c, o, result.set("records", std::move(records)), text);
}

void failNoPrivateKey(int line, const std::string& label, const std::string& why) {
  throw ToolException(kSource, line, zef_err::kASNMissing, "the record " + quoted(label) + " has no private key" + why);
}

std::string newKeyHelp() {
  // The default named here has to agree with kDefaultKeyType.
  return "\n  --subject DN          CN=host.example,O=Example or /O=Example/CN=host.example\n"
         "  --key-type TYPE       rsa:2048, rsa:3072, rsa:4096, ec:P-256 (default), ec:P-384 or ed25519\n"
         "  --san LIST            subjectAltName: DNS:a.example,IP:192.0.2.1,email:x@a.example,URI:...\n"
         "  --key-usage LIST      keyUsage: digitalSignature,keyEncipherment,keyAgreement,keyCertSign,cRLSign,...\n"
         "  --ext-key-usage LIST  extendedKeyUsage: serverAuth,clientAuth,codeSigning,emailProtection,\n"
         "                        timeStamping,OCSPSigning or dotted OIDs\n"
         "  --ca-constraint       basicConstraints CA:TRUE (a CA)\n"
         "  --path-len N          with --ca-constraint: at most N CAs below this one\n"
         "  --renew LABEL         the subject and extensions of the certificate of key record LABEL, a new key\n"
         "  --reuse-key           with --renew: keep that record's key\n";
}

int runCommand(Context& c, const Options& o) {
  if (o[opt::version]) {
    std::cout << versionText();
    return 0;
  }
  if (o.command.empty()) {
    std::cerr << helpText("");
    // Help shown for want of a command is an error, on standard error with status 2. Help that was
    // asked for goes to standard output with status 0.
    return 2;
  }
  if (o.command == "help" || o[opt::help]) {
    // "help add" and "add --help" lead to the same text.
    std::cout << helpText(o.command == "help" && !o.positional.empty() ? o.positional.front() : o.command);
    return 0;
  }
  const CommandDecl* command = commandNamed(o.command);
  // A command may be declared without a handler; it is then refused like an unknown one.
  if (command == nullptr || command->handler == nullptr) throw UsageError("unknown command '" + o.command + "'");
  // Fail before anything is done when no password can come.
  if (!command->needsNoPassword) requireDatabasePasswordSource(o);
  c.allowOverwrite(o[opt::force]);
  // An output file that exists stops the command before it changes anything.
  if (!o[opt::out].empty() && o[opt::out] != "-" && !o[opt::force] && fileExists(o[opt::out])) {
    c.step("write", o[opt::out]);
    throw ToolException(kSource, __LINE__, zef_err::kFileExists, "the file exists; --force replaces it");
  }
  InterruptGuard interrupts;
  // Loaded only now, so help and usage errors do not need the plugin. What a handler keeps in
  // local variables is destroyed when it returns, before the unload below.
  Plugin::load(c, o[opt::trace]);
  const int status = command->handler(c, o);
  Plugin::unload();
  return status;
}

}  // namespace zefkeydb
