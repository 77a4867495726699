#include "commands.h"

#include <unistd.h>

#include <ctime>
#include <iostream>
#include <sstream>

#include "passwordinput.h"
#include "pki.h"
#include "records.h"
#include "validation.h"
#include "zef/zefasn.h"
#include "zef/zeferrors.h"
#include "zef/zefexception.h"

namespace zefkeydb {

namespace {

constexpr const char* kSource = "./tools/zefkeydb/commands";
constexpr const char* kDefaultKeyType = "ec:P-256";

void require(const std::string& value, const char* option, const Options& o) {
  if (value.empty()) throw UsageError("'" + o.command + "' needs " + option);
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// The one table of those allowed that holds the label.
Table tableOfLabel(ZEFDBManager& m, const Options& o) {
  std::vector<Table> found = tablesWithLabel(m, parseTables(o.table), o.label);
  if (found.empty()) failNoRecord("no record labelled " + quoted(o.label));
  if (found.size() > 1) {
    std::string names;
    for (Table t : found) names += std::string(names.empty() ? "" : " and ") + tableName(t);
    throw UsageError("the label " + quoted(o.label) + " is in " + names + "; choose one with --table");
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
  return std::string(action) + " " + quoted(label) + " (record " + std::to_string(id) + ") in " + tableName(t) + "\n";
}

// The PEM blocks of a label in a text, each decoded on its own so that one
// bad block does not spoil the others.
std::vector<std::string> pemBlocks(const std::string& text, const std::string& label) {
  const std::string begin = "-----BEGIN " + label + "-----";
  const std::string end = "-----END " + label + "-----";
  std::vector<std::string> blocks;
  size_t pos = 0;
  for (;;) {
    size_t b = text.find(begin, pos);
    if (b == std::string::npos) break;
    size_t e = text.find(end, b);
    if (e == std::string::npos) {
      blocks.push_back(text.substr(b));
      break;
    }
    blocks.push_back(text.substr(b, e + end.size() - b) + "\n");
    pos = e + end.size();
  }
  return blocks;
}

class ProgressBar {
 public:
  explicit ProgressBar(size_t total) : total_(total), active_(isatty(STDERR_FILENO) == 1 && total > 1) {}
  ~ProgressBar() { finish(); }
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;
  void step(size_t done) {
    if (!active_) return;
    const size_t width = 40;
    size_t filled = total_ == 0 ? width : done * width / total_;
    std::cerr << "\r[" << std::string(filled, '#') << std::string(width - filled, '.') << "] " << done << "/" << total_
              << std::flush;
  }
  void finish() {
    if (active_) std::cerr << "\n" << std::flush;
    active_ = false;
  }

 private:
  size_t total_;
  bool active_;
};

bool isUniqueKeyCollision(long code) {
  return code == zef_err::kDuplicateSignature || code == zef_err::kDuplicateUnsignedCert ||
         code == zef_err::kDuplicateIssuerSerial;
}

// The record that holds the unique key a certificate collided on.
std::unique_ptr<ZEFASNKeyRecord> collidingRecord(ZEFDBManager& m, const ZEFASNCertificate& cert, long code) {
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
  for (;; ++suffix) {
    std::string candidate = suffix <= 1 ? base : base + " (" + std::to_string(suffix) + ")";
    if (m.getKeyCountByIndex(ZEFDBKeyKind::Label, labelObject(candidate)) == 0) return candidate;
  }
}

ZEFASNKeyRecord keyRecord(const std::string& label, const ZEFASNCertificate& cert, bool trusted) {
  ZEFASNKeyRecord rec;
  rec.setLabel(labelObject(label));
  rec.setFlags(trusted ? static_cast<uint32_t>(ZEFASNKeyRecord::Trusted) : 0u);
  rec.setCertificate(cert);
  return rec;
}

}  // namespace

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

void failNoRecord(const std::string& what) { throw ToolException(kSource, __LINE__, zef_err::kNoMatchingRecord, what); }

std::unique_ptr<Database> openDatabase(const Options& o, bool readWrite) {
  auto db = std::make_unique<Database>(o.db, databasePassword(o, false), o.waitSeconds);
  db->open(readWrite && !o.readOnly);
  if (db->manager().hasDBPasswordExpired()) {
    std::cerr << "zefkeydb: warning: the password of " << o.db << " expired on "
              << formatTime(db->manager().getDBPasswordExpirationTime()) << "; change it with 'zefkeydb password'\n";
  }
  return db;
}

void emit(const Options& o, const Json& json, const std::string& text) {
  if (o.json) {
    std::cout << json.dump() << "\n";
  } else {
    std::cout << text;
  }
  std::cout.flush();
}

void printList(const Options& o, Database& db) {
  setContext("list", db.keyFile());
  std::vector<RecordView> views = viewsOf(db.manager(), parseTables(o.table));
  const int64_t t = now();
  if (o.expiring) {
    const int64_t limit = t + *o.expiring * 86400;
    std::vector<RecordView> kept;
    for (auto& v : views) {
      if (v.notAfter != 0 && v.notAfter <= limit) kept.push_back(std::move(v));
    }
    views.swap(kept);
  }
  const int64_t at = o.at.value_or(t);
  Json records = Json::array();
  std::vector<std::vector<std::string>> rows;
  for (const auto& v : views) {
    std::string check = "-";
    if (o.check && v.table == Table::Keys) {
      setContext("validate " + quoted(v.label) + " in", db.keyFile());
      try {
        check = validateCertificate(db.manager(), certificateFromDER(v.der), at).verdict;
      } catch (const ZEFException& e) {
        std::cerr << "zefkeydb: " << describeException(e) << "\n";
        check = "error";
      }
    }
    if (o.json) {
      Json j = toJson(v, t);
      if (o.check) j.set("check", v.table == Table::Keys ? Json(check) : Json());
      records.push(std::move(j));
    } else {
      rows.push_back(listRow(v, t));
      if (o.check) rows.back().push_back(check);
    }
  }
  std::vector<std::string> header = listHeader();
  if (o.check) header.push_back("CHECK");
  if (o.json) {
    emit(o, Json::object().set("records", std::move(records)), "");
  } else if (rows.empty()) {
    std::cout << "no records\n";
  } else {
    printTable(std::cout, header, rows);
  }
}

int cmdList(const Options& o) {
  parseTables(o.table);
  if (o.at && !o.check) throw UsageError("--at needs --check");
  auto db = openDatabase(o, false);
  printList(o, *db);
  return 0;
}

int cmdShow(const Options& o) {
  require(o.label, "--label L", o);
  std::vector<Table> tables = parseTables(o.table);
  auto db = openDatabase(o, false);
  ZEFDBManager& m = db->manager();
  setContext("show " + quoted(o.label) + " in", db->keyFile());
  std::vector<RecordView> views;
  for (Table t : tables) {
    if (t == Table::Keys) {
      if (auto r = keyByLabel(m, o.label)) views.push_back(viewOf(*r));
    } else if (t == Table::Requests) {
      if (auto r = keyPairByLabel(m, o.label)) views.push_back(viewOf(*r));
    } else if (auto r = crlByLabel(m, o.label)) {
      views.push_back(viewOf(*r));
    }
  }
  if (views.empty()) failNoRecord("no record labelled " + quoted(o.label));
  Json records = Json::array();
  std::string text;
  const int64_t t = now();
  for (const auto& v : views) {
    Json j = toJson(v, t);
    j.set("text", showText(v));
    records.push(std::move(j));
    text += (text.empty() ? "" : "\n") + showText(v);
  }
  emit(o, Json::object().set("records", std::move(records)), text);
  return 0;
}

int cmdFind(const Options& o) {
  int modes = (o.sha1.empty() ? 0 : 1) + (o.sha256.empty() ? 0 : 1) + (o.by.empty() ? 0 : 1);
  if (modes != 1) throw UsageError("'find' needs exactly one of --sha1 HEX, --sha256 HEX and --by KIND --cert FILE");
  std::string wanted;
  if (!o.sha1.empty() || !o.sha256.empty()) {
    wanted = normaliseFingerprint(o.sha1.empty() ? o.sha256 : o.sha1);
    const size_t bytes = o.sha1.empty() ? 32 : 20;
    if (wanted.size() != bytes * 3 - 1) throw UsageError("not a fingerprint of " + std::to_string(bytes) + " bytes");
  } else {
    static const char* const kKinds[] = {"subject", "public-key", "issuer-serial", "tbs", "signature", "issuer"};
    bool known = false;
    for (const char* k : kKinds) known = known || o.by == k;
    if (!known)
      throw UsageError("--by: '" + o.by +
                       "' is not one of subject, public-key, issuer-serial, tbs, "
                       "signature, issuer");
    require(o.cert, "--cert FILE", o);
  }
  ZEFASNCertificate cert;
  if (!o.by.empty()) {
    setContext("read certificate", o.cert);
    cert = certificateFromFile(o.cert);
  }
  auto db = openDatabase(o, false);
  ZEFDBManager& m = db->manager();
  setContext("find in", db->keyFile());
  std::vector<RecordView> views;
  if (!wanted.empty()) {
    for (auto& v : viewsOf(m, parseTables(std::nullopt))) {
      if ((o.sha1.empty() ? v.sha256 : v.sha1) == wanted) views.push_back(std::move(v));
    }
  } else if (o.by == "subject" || o.by == "public-key") {
    std::unique_ptr<ZEFASNKeyRecordContainer> c(
        o.by == "subject" ? m.getKeyByIndex(ZEFDBKeyKind::SubjectName, cert.getSubject())
                          : m.getKeyByIndex(ZEFDBKeyKind::SubjectPublicKeyInfo, cert.getSubjectPublicKeyInfo()));
    for (size_t i = 0; i < c->size(); ++i) views.push_back(viewOf((*c)[i]));
    if (o.by == "public-key" && m.isKeyPairEnabled()) {
      std::unique_ptr<ZEFASNKeyPairRecord> kp(
          m.getKeyPairByIndex(ZEFDBKeyPairKind::SubjectPublicKeyInfo, cert.getSubjectPublicKeyInfo()));
      if (kp) views.push_back(viewOf(*kp));
    }
  } else if (o.by == "issuer") {
    if (m.isCRLEnabled()) {
      std::unique_ptr<ZEFASNCRLRecordContainer> c(m.getCRLByIndex(ZEFDBCRLKind::IssuerName, cert.getIssuer()));
      for (size_t i = 0; i < c->size(); ++i) views.push_back(viewOf((*c)[i]));
    }
  } else {
    std::unique_ptr<ZEFASNKeyRecord> r;
    if (o.by == "issuer-serial") {
      r.reset(m.getKeyByIndex(ZEFDBKeyKind::IssuerAndSerialNumber, ZEFASNUtility::getIssuerAndSerialNumber(cert)));
    } else if (o.by == "tbs") {
      r.reset(m.getKeyByIndex(ZEFDBKeyKind::TBSCertificate, cert.getTBSCertificate()));
    } else {
      r.reset(m.getKeyByIndex(ZEFDBKeyKind::Signature, cert.getSignatureValue()));
    }
    if (r) views.push_back(viewOf(*r));
  }
  if (views.empty()) failNoRecord("no record matches");
  Json records = Json::array();
  std::vector<std::vector<std::string>> rows;
  const int64_t t = now();
  for (const auto& v : views) {
    records.push(toJson(v, t));
    rows.push_back(listRow(v, t));
  }
  if (o.json) {
    emit(o, Json::object().set("records", std::move(records)), "");
  } else {
    printTable(std::cout, listHeader(), rows);
  }
  return 0;
}

BundleSummary addBundle(Database& db, const std::string& path, bool trusted) {
  setContext("read bundle", path);
  const std::string text = readInputFile(path);
  const std::vector<std::string> blocks = pemBlocks(text, "CERTIFICATE");
  if (blocks.empty()) {
    throw ToolException(kSource, __LINE__, zef_err::kPEM, "no CERTIFICATE block in the bundle");
  }
  ZEFDBManager& m = db.manager();
  BundleSummary summary;
  ProgressBar bar(blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    bar.step(i);
    setContext("add certificate " + std::to_string(i + 1) + " of", path);
    ZEFASNCertificate cert;
    std::string name;
    try {
      std::vector<ZEFBuffer> der = ZEFASNUtility::decodePEM(blocks[i], "CERTIFICATE");
      if (der.empty()) throw ToolException(kSource, __LINE__, zef_err::kPEM, "unterminated CERTIFICATE block");
      cert = certificateFromDER(der.front());
      name = displayName(X509_get_subject_name(toX509(der.front()).get()));
    } catch (const ZEFException& e) {
      bar.finish();
      std::cerr << "zefkeydb: refused: " << describeException(e) << "\n";
      ++summary.refused;
      continue;
    }
    int suffix = 1;
    for (;;) {
      ZEFASNKeyRecord rec = keyRecord(uniqueLabel(m, name, suffix), cert, trusted);
      try {
        m.insertKey(rec);
        ++summary.added;
      } catch (const ZEFException& e) {
        if (e.getError() == zef_err::kDuplicateLabel) {
          ++suffix;
          continue;
        }
        if (!isUniqueKeyCollision(e.getError())) throw;
        std::unique_ptr<ZEFASNKeyRecord> other = collidingRecord(m, cert, e.getError());
        if (other && other->getCertificate().getEncoded() == cert.getEncoded()) {
          ++summary.skipped;
        } else {
          bar.finish();
          std::cerr << "zefkeydb: refused: " << describeException(e)
                    << (other ? " (record " + quoted(other->getLabel().getValue().str()) + ")" : "") << "\n";
          ++summary.refused;
        }
      }
      break;
    }
  }
  bar.step(blocks.size());
  bar.finish();
  return summary;
}

int cmdAdd(const Options& o) {
  if (o.bundle.empty() == o.cert.empty()) throw UsageError("'add' needs either --label L --cert FILE or --bundle FILE");
  if (!o.bundle.empty() && !o.label.empty()) throw UsageError("--bundle takes its labels from the certificates");
  if (!o.cert.empty()) require(o.label, "--label L", o);
  ZEFASNCertificate cert;
  if (!o.cert.empty()) {
    setContext("read certificate", o.cert);
    cert = certificateFromFile(o.cert);
  }
  auto db = openDatabase(o, true);
  if (!o.bundle.empty()) {
    BundleSummary s = addBundle(*db, o.bundle, o.trusted);
    const size_t total = s.added + s.skipped + s.refused;
    Json j = Json::object();
    j.set("action", "added");
    j.set("table", "keys");
    j.set("added", static_cast<int64_t>(s.added));
    j.set("skipped", static_cast<int64_t>(s.skipped));
    j.set("refused", static_cast<int64_t>(s.refused));
    j.set("total", static_cast<int64_t>(total));
    emit(o, j,
         "added " + std::to_string(s.added) + ", skipped " + std::to_string(s.skipped) +
             " (already present), refused " + std::to_string(s.refused) + " of " + std::to_string(total) +
             " certificates\n");
    if (s.refused != 0) {
      db->close();
      std::cerr << "zefkeydb: add " << o.bundle << ": " << s.refused << " of " << total << " certificates refused\n";
      return 1;
    }
    return 0;
  }
  setContext("add " + quoted(o.label) + " to", db->keyFile());
  ZEFASNKeyRecord rec = keyRecord(o.label, cert, o.trusted);
  db->manager().insertKey(rec);
  emit(o, recordResult("added", Table::Keys, o.label, recordIdOf(rec)),
       recordText("added", Table::Keys, o.label, recordIdOf(rec)));
  return 0;
}

int cmdImport(const Options& o) {
  require(o.label, "--label L", o);
  if (o.pkcs12.empty() == (o.cert.empty() && o.key.empty())) {
    throw UsageError("'import' needs either --pkcs12 FILE or --cert FILE --key FILE");
  }
  if (o.pkcs12.empty() && (o.cert.empty() || o.key.empty())) throw UsageError("--cert and --key go together");
  auto db = openDatabase(o, true);
  ZEFASNCertificate cert;
  KeyPtr key;
  if (!o.pkcs12.empty()) {
    setContext("read PKCS #12 file", o.pkcs12);
    const std::string bytes = readInputFile(o.pkcs12);
    ZEFPasswordEncryptor pw = transferPassword(o, db->password(), false);
    PKCS12Contents c = readPKCS12(bytes, pw);
    cert = certificateFromDER(derOf(c.cert.get()));
    key = std::move(c.key);
  } else {
    setContext("read certificate", o.cert);
    cert = certificateFromFile(o.cert);
    setContext("read key", o.key);
    std::string text = readInputFile(o.key);
    if (isEncryptedKeyText(text)) {
      ZEFPasswordEncryptor pw = transferPassword(o, db->password(), false);
      key = readPrivateKey(text, &pw);
    } else {
      key = readPrivateKey(text, nullptr);
    }
    wipe(text);
  }
  if (!keyMatchesCertificate(key.get(), toX509(cert.getEncoded()).get())) {
    throw ToolException(kSource, __LINE__, zef_err::kToolkitArgument,
                        "the private key does not belong to the certificate");
  }
  setContext("import " + quoted(o.label) + " to", db->keyFile());
  ZEFASNKeyRecord rec = keyRecord(o.label, cert, o.trusted);
  rec.setPrivateKey(encryptKey(key.get(), db->password()));
  db->manager().insertKey(rec);
  emit(o, recordResult("imported", Table::Keys, o.label, recordIdOf(rec)),
       recordText("imported", Table::Keys, o.label, recordIdOf(rec)));
  return 0;
}

int cmdExport(const Options& o) {
  require(o.label, "--label L", o);
  require(o.out, "--out FILE", o);
  const std::string format = o.format.value_or("pem");
  if (format != "pem" && format != "der" && format != "pkcs12") {
    throw UsageError("--format: '" + format + "' is not one of pem, der, pkcs12");
  }
  if (format == "der" && o.withKey) throw UsageError("--with-key needs --format pem or pkcs12");
  if (o.chain && format != "pem") throw UsageError("--chain needs --format pem");
  auto db = openDatabase(o, false);
  ZEFDBManager& m = db->manager();
  const Table t = tableOfLabel(m, o);
  setContext("export " + quoted(o.label) + " to", o.out);
  ZEFBuffer der;
  const char* pemLabel = "CERTIFICATE";
  const ZEFASNEncryptedPrivateKeyInfo* storedKey = nullptr;
  std::unique_ptr<ZEFASNKeyRecord> keyRec;
  std::unique_ptr<ZEFASNKeyPairRecord> pairRec;
  std::unique_ptr<ZEFASNCRLRecord> crlRec;
  if (t == Table::Keys) {
    keyRec = keyByLabel(m, o.label);
    der = keyRec->getCertificate().getEncoded();
    if (keyRec->hasPrivateKey()) storedKey = &keyRec->getPrivateKey();
  } else if (t == Table::Requests) {
    pairRec = keyPairByLabel(m, o.label);
    der = pairRec->getKeyPair().getRequest().getEncoded();
    pemLabel = "CERTIFICATE REQUEST";
    storedKey = &pairRec->getKeyPair().getPrivateKey();
  } else {
    crlRec = crlByLabel(m, o.label);
    der = crlRec->getCRL().getEncoded();
    pemLabel = "X509 CRL";
  }
  if (format == "pkcs12" && t != Table::Keys) throw UsageError("--format pkcs12 needs a record of the keys table");
  if (o.chain && t != Table::Keys) throw UsageError("--chain needs a record of the keys table");
  const bool withKey = o.withKey || format == "pkcs12";
  if (withKey && storedKey == nullptr) {
    throw ToolException(kSource, __LINE__, zef_err::kASNMissing,
                        "the record " + quoted(o.label) + " has no private key");
  }
  std::string bytes;
  size_t chainLength = 1;
  if (format == "der") {
    bytes.assign(reinterpret_cast<const char*>(der.getData()), der.getLength());
  } else if (format == "pem") {
    bytes = ZEFASNUtility::encodePEM(der, pemLabel);
    if (o.chain) {
      // The chain as validation builds it from the database, the certificate
      // itself first; also when it does not validate (then said on stderr).
      const Validation v = validateCertificate(m, keyRec->getCertificate(), now());
      for (size_t i = 1; i < v.chain.size(); ++i) bytes += ZEFASNUtility::encodePEM(v.chain[i].der, "CERTIFICATE");
      chainLength = v.chain.empty() ? 1 : v.chain.size();
      if (!v.valid()) {
        std::cerr << "zefkeydb: warning: the chain of " << quoted(o.label) << " does not validate: " << v.verdict
                  << " (" << v.reason << ")\n";
      }
    }
    if (withKey) {
      KeyPtr key = decryptKey(*storedKey, db->password());
      ZEFPasswordEncryptor pw = transferPassword(o, db->password(), true);
      bytes += ZEFASNUtility::encodePEM(encryptKey(key.get(), pw).getEncoded(), "ENCRYPTED PRIVATE KEY");
    }
  } else {
    KeyPtr key = decryptKey(*storedKey, db->password());
    ZEFPasswordEncryptor pw = transferPassword(o, db->password(), true);
    bytes = writePKCS12(key.get(), toX509(der).get(), o.label, pw);
  }
  writeOutputFile(o.out, bytes, withKey);
  Json j = Json::object();
  j.set("action", "exported");
  j.set("table", tableName(t));
  j.set("label", o.label);
  j.set("file", o.out);
  j.set("format", format);
  j.set("withKey", withKey);
  j.set("chain", o.chain ? Json(static_cast<int64_t>(chainLength)) : Json());
  emit(o, j,
       "exported " + quoted(o.label) + " from " + tableName(t) + " to " + o.out + " (" + format +
           (withKey ? ", with encrypted key" : "") +
           (o.chain ? ", chain of " + std::to_string(chainLength) + " certificates" : "") + ")\n");
  return 0;
}

int cmdDelete(const Options& o) {
  require(o.label, "--label L", o);
  parseTables(o.table);
  auto db = openDatabase(o, true);
  ZEFDBManager& m = db->manager();
  const Table t = tableOfLabel(m, o);
  setContext("delete " + quoted(o.label) + " from", db->keyFile());
  bool deleted = false;
  switch (t) {
    case Table::Keys:
      deleted = m.deleteKeyByIndex(ZEFDBKeyKind::Label, labelObject(o.label));
      break;
    case Table::Requests:
      deleted = m.deleteKeyPairByIndex(ZEFDBKeyPairKind::Label, labelObject(o.label));
      break;
    case Table::CRLs:
      deleted = m.deleteCRLByIndex(ZEFDBCRLKind::Label, labelObject(o.label));
      break;
  }
  if (!deleted) failNoRecord("no record labelled " + quoted(o.label));
  Json j = Json::object();
  j.set("action", "deleted");
  j.set("table", tableName(t));
  j.set("label", o.label);
  emit(o, j, "deleted " + quoted(o.label) + " from " + tableName(t) + "\n");
  return 0;
}

int cmdRename(const Options& o) {
  require(o.label, "--label L", o);
  require(o.to, "--to NEW", o);
  parseTables(o.table);
  auto db = openDatabase(o, true);
  ZEFDBManager& m = db->manager();
  const Table t = tableOfLabel(m, o);
  setContext("rename " + quoted(o.label) + " in", db->keyFile());
  // The record is found again by a unique key that the new label leaves as
  // it is (its signature, or a request's public key), not by the identifier
  // its slot carries, which need not be the one the index holds (a file
  // whose slots' identifiers do not rise is renumbered when it is read).
  uint32_t id = 0;
  if (t == Table::Keys) {
    auto r = keyByLabel(m, o.label);
    r->setLabel(labelObject(o.to));
    m.updateKeyByIndex(ZEFDBKeyKind::Signature, *r);
    id = recordIdOf(*r);
  } else if (t == Table::Requests) {
    auto r = keyPairByLabel(m, o.label);
    r->setLabel(labelObject(o.to));
    m.updateKeyPairByIndex(ZEFDBKeyPairKind::SubjectPublicKeyInfo, *r);
    id = recordIdOf(*r);
  } else {
    auto r = crlByLabel(m, o.label);
    r->setLabel(labelObject(o.to));
    m.updateCRLByIndex(ZEFDBCRLKind::Signature, *r);
    id = recordIdOf(*r);
  }
  Json j = recordResult("renamed", t, o.to, id);
  j.set("from", o.label);
  emit(o, j,
       "renamed " + quoted(o.label) + " to " + quoted(o.to) + " (record " + std::to_string(id) + ") in " +
           tableName(t) + "\n");
  return 0;
}

int cmdRequest(const Options& o) {
  require(o.label, "--label L", o);
  require(o.subject, "--subject DN", o);
  require(o.out, "--out REQ.pem", o);
  const std::string keyType = o.keyType.empty() ? kDefaultKeyType : o.keyType;
  checkKeyType(keyType);
  NamePtr subject = parseSubject(o.subject);
  auto db = openDatabase(o, true);
  db->ensureKeyPairTable();
  ZEFDBManager& m = db->manager();
  setContext("request " + quoted(o.label) + " in", db->keyPairFile());
  KeyPtr key = generateKey(keyType);
  ReqPtr req = makeRequest(key.get(), subject.get());
  const ZEFBuffer der = derOf(req.get());
  ZEFASNKeyPairRecord rec;
  rec.setLabel(labelObject(o.label));
  ZEFASNUtility::setDEREncoding(rec.getKeyPair().getRequest(), der);
  rec.getKeyPair().getPrivateKey() = encryptKey(key.get(), db->password());
  m.insertKeyPair(rec);
  setContext("write request", o.out);
  writeOutputFile(o.out, ZEFASNUtility::encodePEM(der, "CERTIFICATE REQUEST"), false);
  Json j = recordResult("requested", Table::Requests, o.label, recordIdOf(rec));
  j.set("file", o.out);
  j.set("subject", nameText(subject.get()));
  j.set("keyType", keyType);
  emit(o, j, recordText("requested", Table::Requests, o.label, recordIdOf(rec)) + "request written to " + o.out + "\n");
  return 0;
}

int cmdReceive(const Options& o) {
  require(o.cert, "--cert FILE", o);
  setContext("read certificate", o.cert);
  ZEFASNCertificate cert = certificateFromFile(o.cert);
  auto db = openDatabase(o, true);
  ZEFDBManager& m = db->manager();
  setContext("receive " + o.cert + " in", db->keyFile());
  if (!m.isKeyPairEnabled()) failNoRecord("the database has no pending requests");
  std::unique_ptr<ZEFASNKeyPairRecord> pending(
      m.getKeyPairByIndex(ZEFDBKeyPairKind::SubjectPublicKeyInfo, cert.getSubjectPublicKeyInfo()));
  if (!pending) failNoRecord("no pending request has the public key of " + o.cert);
  const std::string label = o.label.empty() ? pending->getLabel().getValue().str() : o.label;
  ZEFASNKeyRecord rec = keyRecord(label, cert, o.trusted);
  rec.setPrivateKey(pending->getKeyPair().getPrivateKey());
  m.insertKey(rec);
  try {
    if (!m.deleteKeyPairByIndex(ZEFDBKeyPairKind::SubjectPublicKeyInfo, cert.getSubjectPublicKeyInfo())) {
      failNoRecord("the pending request vanished");
    }
  } catch (...) {
    // Leave the database as it was: the request stays, the key goes again.
    try {
      m.deleteKeyByIndex(ZEFDBKeyKind::RecordID, rec.getRecordID());
    } catch (const ZEFException& undo) {
      undo.trace();
    }
    throw;
  }
  Json j = recordResult("received", Table::Keys, label, recordIdOf(rec));
  j.set("request", pending->getLabel().getValue().str());
  emit(o, j, recordText("received", Table::Keys, label, recordIdOf(rec)));
  return 0;
}

int cmdSelfSign(const Options& o) {
  require(o.label, "--label L", o);
  require(o.subject, "--subject DN", o);
  const std::string keyType = o.keyType.empty() ? kDefaultKeyType : o.keyType;
  checkKeyType(keyType);
  NamePtr subject = parseSubject(o.subject);
  auto db = openDatabase(o, true);
  setContext("self-sign " + quoted(o.label) + " in", db->keyFile());
  KeyPtr key = generateKey(keyType);
  CertPtr x509 = makeSelfSigned(key.get(), subject.get(), o.days.value_or(365));
  ZEFASNKeyRecord rec = keyRecord(o.label, certificateFromDER(derOf(x509.get())), o.trusted);
  rec.setPrivateKey(encryptKey(key.get(), db->password()));
  db->manager().insertKey(rec);
  Json j = recordResult("self-signed", Table::Keys, o.label, recordIdOf(rec));
  j.set("subject", nameText(subject.get()));
  j.set("keyType", keyType);
  emit(o, j, recordText("self-signed", Table::Keys, o.label, recordIdOf(rec)));
  return 0;
}

int cmdAddCRL(const Options& o) {
  require(o.label, "--label L", o);
  require(o.crl, "--crl FILE", o);
  setContext("read CRL", o.crl);
  ZEFASNCertificateList crl = crlFromFile(o.crl);
  auto db = openDatabase(o, true);
  db->ensureCRLTable();
  setContext("add CRL " + quoted(o.label) + " to", db->crlFile());
  ZEFASNCRLRecord rec;
  rec.setLabel(labelObject(o.label));
  rec.setCRL(crl);
  db->manager().insertCRL(rec);
  emit(o, recordResult("added", Table::CRLs, o.label, recordIdOf(rec)),
       recordText("added", Table::CRLs, o.label, recordIdOf(rec)));
  return 0;
}

int runCommand(const Options& o) {
  if (o.command == "help" || o.help) {
    std::cout << helpText(o.command == "help" && !o.positional.empty() ? o.positional.front() : o.command);
    return 0;
  }
  // Fail before anything is done when no password can come.
  if (o.command != "demo") requireDatabasePasswordSource(o);
  Plugin::load(o.traceFile);
  static const std::vector<std::pair<std::string, int (*)(const Options&)>> kCommands = {
      {"create", cmdCreate},      {"info", cmdInfo},      {"list", cmdList},         {"show", cmdShow},
      {"find", cmdFind},          {"add", cmdAdd},        {"import", cmdImport},     {"export", cmdExport},
      {"delete", cmdDelete},      {"rename", cmdRename},  {"request", cmdRequest},   {"receive", cmdReceive},
      {"self-sign", cmdSelfSign}, {"add-crl", cmdAddCRL}, {"validate", cmdValidate}, {"sign", cmdSign},
      {"default", cmdDefault},    {"trust", cmdTrust},    {"merge", cmdMerge},       {"password", cmdPassword},
      {"label", cmdLabel},        {"verify", cmdVerify},  {"repair", cmdRepair},     {"demo", cmdDemo}};
  for (const auto& c : kCommands) {
    if (c.first == o.command) {
      int status = c.second(o);
      Plugin::unload();
      return status;
    }
  }
  throw UsageError("unknown command '" + o.command + "'");
}

}  // namespace zefkeydb
