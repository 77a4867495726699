#include "commands.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <iostream>
#include <sstream>

#include "changeset.h"
#include "extensions.h"
#include "columns.h"
#include "longwork.h"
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

// export --trusted: every trusted certificate of the keys table, one PEM bundle.
int exportTrusted(const Options& o) {
  auto db = openDatabase(o, false);
  setContext("export the trusted certificates of", db->keyFile());
  std::string bytes;
  int64_t count = 0;
  forEachKey(db->manager(), [&](ZEFASNKeyRecord& r) {
    if ((r.getFlags() & ZEFASNKeyRecord::Trusted) == 0) return;
    bytes += ZEFASNUtility::encodePEM(r.getCertificate().getEncoded(), "CERTIFICATE");
    ++count;
  });
  if (count == 0) failNoRecord("no key record is trusted");
  setContext("export the trusted certificates to", o.out);
  writeOutputFile(o.out, bytes, false);
  Json j = Json::object();
  j.set("action", "exported");
  j.set("table", "keys");
  j.set("label", Json());
  j.set("file", o.out);
  j.set("format", "pem");
  j.set("withKey", false);
  j.set("chain", Json());
  j.set("trusted", count);
  emit(o, j, "exported " + std::to_string(count) + " trusted certificates to " + o.out + "\n");
  return 0;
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
  // A file written to standard output keeps it to itself.
  std::ostream& out = standardOutputTaken() ? std::cerr : std::cout;
  if (o.json) {
    out << json.dump() << "\n";
  } else {
    out << text;
  }
  out.flush();
}

size_t printList(const Options& o, Database& db) {
  // A requests or CRL table whose file is there but did not open would be
  // left out without a word.
  for (Table t : parseTables(o.table)) {
    const std::string file = t == Table::Requests ? db.keyPairFile() : db.crlFile();
    if (t == Table::Keys || tableEnabled(db.manager(), t) || !fileExists(file)) continue;
    setContext("open", file);
    errorContext().hint = "its records are not listed";
    const int err = openError(file);
    const char* const why = "file cannot be opened";
    const ToolException e = err != 0 ? ToolException(kSource, __LINE__, zef_err::kFileOpen, why, err)
                                     : ToolException(kSource, __LINE__, zef_err::kFileOpen, why);
    std::cerr << "zefkeydb: warning: " << describeException(e) << "\n";
  }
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
  std::vector<std::string> columns =
      o.columns ? parseListColumns(*o.columns) : (o.wide ? std::vector<std::string>() : defaultListColumns());
  if (!o.columns && o.wide) {
    for (const auto& c : listColumns()) {
      if (c.name != "check") columns.push_back(c.name);
    }
  }
  if (o.check && std::find(columns.begin(), columns.end(), "check") == columns.end()) columns.push_back("check");
  const bool wantCheck = std::find(columns.begin(), columns.end(), "check") != columns.end();
  const int64_t at = o.at.value_or(t);
  Json records = Json::array();
  std::vector<std::vector<std::string>> rows;
  for (const auto& v : views) {
    checkInterrupt(0);  // a long --check stops at Ctrl-C
    std::string check = "-";
    if (wantCheck && v.table == Table::Keys) {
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
      if (wantCheck) j.set("check", v.table == Table::Keys ? Json(check) : Json());
      records.push(std::move(j));
    } else {
      std::vector<std::string> row;
      for (const auto& c : columns) row.push_back(c == "check" ? check : listCell(c, v, t));
      rows.push_back(std::move(row));
    }
  }
  if (o.json) {
    emit(o, Json::object().set("records", std::move(records)), "");
  } else if (rows.empty()) {
    std::cout << (o.expiring ? "no records expire within " + std::to_string(*o.expiring) + " days\n" : "no records\n");
  } else {
    std::vector<std::string> header;
    std::vector<bool> cuttable;
    for (const auto& c : columns) {
      header.push_back(listColumn(c).header);
      cuttable.push_back(listColumn(c).cuttable);
    }
    printFitted(std::cout, header, rows, cuttable, terminalWidth());
  }
  return views.size();
}

int cmdList(const Options& o) {
  parseTables(o.table);
  if (o.at && !o.check) throw UsageError("--at needs --check");
  if (o.failOnMatch && !o.expiring) throw UsageError("--fail-on-match needs --expiring DAYS");
  if (o.wide && o.columns) throw UsageError("give at most one of --wide and --columns");
  if (o.columns) parseListColumns(*o.columns);
  auto db = openDatabase(o, false);
  const size_t kept = printList(o, *db);
  if (o.failOnMatch && kept != 0) {
    db->close();
    std::cerr << "zefkeydb: list " << o.db << ": " << kept << " record" << (kept == 1 ? "" : "s")
              << " expire within " << *o.expiring << " days\n";
    return 1;
  }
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

namespace {

// Lines of a text, counted forwards: line(pos) is the line (from 1) at
// which byte pos lies, for positions that only grow.
class LineCounter {
 public:
  explicit LineCounter(const std::string& text) : text_(text) {}
  size_t line(size_t pos) {
    for (; done_ < pos && done_ < text_.size(); ++done_) line_ += text_[done_] == '\n' ? 1 : 0;
    return line_;
  }

 private:
  const std::string& text_;
  size_t done_ = 0;
  size_t line_ = 1;
};

// The record of the keys table that holds one of the certificate's unique
// keys other than the label, or null.
std::unique_ptr<ZEFASNKeyRecord> holderOf(ZEFDBManager& m, const ZEFASNCertificate& cert, long& code) {
  for (long c : {zef_err::kDuplicateSignature, zef_err::kDuplicateUnsignedCert, zef_err::kDuplicateIssuerSerial}) {
    if (auto r = collidingRecord(m, cert, c)) {
      code = c;
      return r;
    }
  }
  return nullptr;
}

}  // namespace

BundleSummary addBundle(Database& db, const std::string& path, bool trusted, bool skipBad) {
  setContext("read bundle", path);
  const std::string text = readInputFile(path);
  const std::vector<std::string> blocks = pemBlocks(text, "CERTIFICATE");
  if (blocks.empty()) {
    throw ToolException(kSource, __LINE__, zef_err::kPEM, "no CERTIFICATE block in the bundle");
  }
  ZEFDBManager& m = db.manager();
  BundleSummary summary;

  // Every certificate is decoded and checked against the table before
  // anything changes: one that cannot be added stops the bundle with nothing
  // added (unless skipBad), named by its position and line in the file.
  struct Entry {
    ZEFASNCertificate cert;
    std::string name;
  };
  std::vector<Entry> entries;
  size_t searchFrom = 0;
  LineCounter lines(text);
  for (size_t i = 0; i < blocks.size(); ++i) {
    // pemBlocks found the same BEGIN lines in the same order.
    const size_t at = text.find("-----BEGIN CERTIFICATE-----", searchFrom);
    searchFrom = at == std::string::npos ? searchFrom : at + 1;
    const std::string position = "certificate " + std::to_string(i + 1) + " (line " +
                                 std::to_string(at == std::string::npos ? 0 : lines.line(at)) + ")";
    setContext("read " + position + " of", path);
    Entry e;
    try {
      std::vector<ZEFBuffer> der = ZEFASNUtility::decodePEM(blocks[i], "CERTIFICATE");
      if (der.empty()) throw ToolException(kSource, __LINE__, zef_err::kPEM, "unterminated CERTIFICATE block");
      e.cert = certificateFromDER(der.front());
      e.name = displayName(X509_get_subject_name(toX509(der.front()).get()));
      long code = 0;
      if (auto other = holderOf(m, e.cert, code)) {
        if (other->getCertificate().getEncoded() == e.cert.getEncoded()) {
          ++summary.skipped;
          continue;
        }
        throw ToolException(kSource, __LINE__, code,
                            codeText(code) + " (record " + quoted(other->getLabel().getValue().str()) + ")");
      }
    } catch (const ZEFException& ex) {
      if (!skipBad) {
        errorContext().hint = "nothing of the bundle was added (--skip-bad adds the others)";
        throw;
      }
      const std::string line = describeException(ex);
      std::cerr << "zefkeydb: skipped: " << line << "\n";
      summary.refusedLines.push_back(line);
      ++summary.refused;
      continue;
    }
    entries.push_back(std::move(e));
  }

  Batch batch(db);
  Progress bar("adding", entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    bar.step(i);
    setContext("add certificate " + std::to_string(i + 1) + " of", path);
    checkInterrupt(summary.added);
    int suffix = 1;
    for (;;) {
      ZEFASNKeyRecord rec = keyRecord(uniqueLabel(m, entries[i].name, suffix), entries[i].cert, trusted);
      try {
        m.insertKey(rec);
        ++summary.added;
      } catch (const ZEFException& e) {
        if (e.getError() == zef_err::kDuplicateLabel) {
          ++suffix;
          continue;
        }
        // The same certificate twice in the bundle: the second is present.
        if (!isUniqueKeyCollision(e.getError())) throw;
        std::unique_ptr<ZEFASNKeyRecord> other = collidingRecord(m, entries[i].cert, e.getError());
        if (!other || other->getCertificate().getEncoded() != entries[i].cert.getEncoded()) throw;
        ++summary.skipped;
      }
      break;
    }
  }
  bar.step(entries.size());
  setContext("add bundle", path);
  batch.commit();
  bar.finish();
  return summary;
}

int cmdAdd(const Options& o) {
  if (o.bundle.empty() == o.cert.empty()) throw UsageError("'add' needs either --label L --cert FILE or --bundle FILE");
  if (!o.bundle.empty() && !o.label.empty()) throw UsageError("--bundle takes its labels from the certificates");
  if (o.skipBad && o.bundle.empty()) throw UsageError("--skip-bad needs --bundle FILE");
  if (!o.cert.empty()) require(o.label, "--label L", o);
  ZEFASNCertificate cert;
  if (!o.cert.empty()) {
    setContext("read certificate", o.cert);
    cert = certificateFromFile(o.cert);
  }
  auto db = openDatabase(o, true);
  if (!o.bundle.empty()) {
    BundleSummary s = addBundle(*db, o.bundle, o.trusted, o.skipBad);
    const size_t total = s.added + s.skipped + s.refused;
    Json refused = Json::array();
    for (const auto& line : s.refusedLines) refused.push(line);
    Json j = Json::object();
    j.set("action", "added");
    j.set("table", "keys");
    j.set("added", static_cast<int64_t>(s.added));
    j.set("skipped", static_cast<int64_t>(s.skipped));
    j.set("refused", static_cast<int64_t>(s.refused));
    j.set("total", static_cast<int64_t>(total));
    j.set("refusedCertificates", std::move(refused));
    emit(o, j,
         "added " + std::to_string(s.added) + ", skipped " + std::to_string(s.skipped) +
             " (already present), refused " + std::to_string(s.refused) + " of " + std::to_string(total) +
             " certificates\n");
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
  if (o.pkcs12.empty() == (o.cert.empty() && o.key.empty())) {
    throw UsageError("'import' needs either --pkcs12 FILE or --cert FILE --key FILE");
  }
  if (o.pkcs12.empty() && (o.cert.empty() || o.key.empty())) throw UsageError("--cert and --key go together");
  auto db = openDatabase(o, true);
  ZEFASNCertificate cert;
  KeyPtr key;
  std::string friendlyName;
  std::vector<CertPtr> caCertificates;
  if (!o.pkcs12.empty()) {
    setContext("read PKCS #12 file", o.pkcs12);
    const std::string bytes = readInputFile(o.pkcs12);
    ZEFPasswordEncryptor pw = transferPassword(o, db->password(), false);
    PKCS12Contents c = readPKCS12(bytes, pw);
    cert = certificateFromDER(derOf(c.cert.get()));
    key = std::move(c.key);
    friendlyName = c.friendlyName;
    caCertificates = std::move(c.others);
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
  CertPtr x509 = toX509(cert.getEncoded());
  if (!keyMatchesCertificate(key.get(), x509.get())) {
    throw ToolException(kSource, __LINE__, zef_err::kToolkitArgument,
                        "the private key does not belong to the certificate");
  }
  // The label: as given, else the file's friendly name, else the subject's common name.
  std::string label = o.label.empty() ? friendlyName : o.label;
  if (label.empty()) label = displayName(X509_get_subject_name(x509.get()));
  ZEFDBManager& m = db->manager();
  setContext("import " + quoted(label) + " to", db->keyFile());
  if (m.getKeyCountByIndex(ZEFDBKeyKind::Label, labelObject(label)) != 0) {
    throw ToolException(kSource, __LINE__, zef_err::kDuplicateLabel,
                        "the label " + quoted(label) + " is in use; choose another with --label");
  }
  ChangeSet changes(*db);
  ZEFASNKeyRecord rec = keyRecord(label, cert, o.trusted);
  rec.setPrivateKey(encryptKey(key.get(), db->password()));
  m.insertKey(rec);
  const ZEFASNInteger recordId = rec.getRecordID();
  changes.onUndo([&m, recordId] { m.deleteKeyByIndex(ZEFDBKeyKind::RecordID, recordId); });
  // The file's CA certificates become records without keys; one that is
  // here already is passed over.
  Json added = Json::array();
  int64_t present = 0;
  for (const CertPtr& ca : caCertificates) {
    const ZEFASNCertificate caCert = certificateFromDER(derOf(ca.get()));
    std::string name = friendlyNameOf(ca.get());
    if (name.empty()) name = displayName(X509_get_subject_name(ca.get()));
    setContext("import the CA certificate " + quoted(name) + " to", db->keyFile());
    int suffix = 1;
    for (;;) {
      ZEFASNKeyRecord caRec = keyRecord(uniqueLabel(m, name, suffix), caCert, o.trusted);
      try {
        m.insertKey(caRec);
      } catch (const ZEFException& e) {
        if (e.getError() == zef_err::kDuplicateLabel) {
          ++suffix;
          continue;
        }
        std::unique_ptr<ZEFASNKeyRecord> other =
            isUniqueKeyCollision(e.getError()) ? collidingRecord(m, caCert, e.getError()) : nullptr;
        if (!other || other->getCertificate().getEncoded() != caCert.getEncoded()) throw;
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
    text += "with " + std::to_string(added.size()) + " CA certificate(s) as records without keys" +
            (present != 0 ? ", " + std::to_string(present) + " present already" : "") + "\n";
  }
  j.set("caCertificates", std::move(added));
  j.set("caCertificatesPresent", present);
  emit(o, j, text);
  return 0;
}

int cmdExport(const Options& o) {
  require(o.out, "--out FILE", o);
  const std::string format = o.format.value_or("pem");
  if (format != "pem" && format != "der" && format != "pkcs12") {
    throw UsageError("--format: '" + format + "' is not one of pem, der, pkcs12");
  }
  if (o.trusted) {
    if (!o.label.empty() || o.withKey || o.chain || format != "pem" || o.table) {
      throw UsageError("--trusted writes a PEM bundle of certificates; it takes no --label, --with-key, --chain, "
                       "--table or other --format");
    }
    return exportTrusted(o);
  }
  require(o.label, "--label L", o);
  if (format == "der" && o.withKey) throw UsageError("--with-key needs --format pem or pkcs12");
  if (o.chain && format == "der") throw UsageError("--chain needs --format pem or pkcs12");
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
    std::vector<CertPtr> chain;
    if (o.chain) {
      const Validation v = validateCertificate(m, keyRec->getCertificate(), now());
      for (size_t i = 1; i < v.chain.size(); ++i) chain.push_back(toX509(v.chain[i].der));
      chainLength = v.chain.empty() ? 1 : v.chain.size();
      if (!v.valid()) {
        std::cerr << "zefkeydb: warning: the chain of " << quoted(o.label) << " does not validate: " << v.verdict
                  << " (" << v.reason << ")\n";
      }
    }
    std::vector<X509*> chainPointers;
    for (const CertPtr& c : chain) chainPointers.push_back(c.get());
    KeyPtr key = decryptKey(*storedKey, db->password());
    ZEFPasswordEncryptor pw = transferPassword(o, db->password(), true);
    bytes = writePKCS12(key.get(), toX509(der).get(), o.label, pw, chainPointers);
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

// The key of a renewal: with --reuse-key the old record's own (decrypted),
// else none yet and, without --key-type, the old certificate's key type.
static void renewalKey(const Options& o, const ZEFASNKeyRecord& old, X509* oldCert,
                       const ZEFPasswordEncryptor& password, KeyPtr& key, std::string& keyType) {
  if (o.reuseKey) {
    if (!old.hasPrivateKey()) {
      throw ToolException(kSource, __LINE__, zef_err::kASNMissing,
                          "the record " + quoted(o.renew) + " has no private key to reuse");
    }
    key = decryptKey(old.getPrivateKey(), password);
    keyType = keyTypeOf(key.get());
  } else if (o.keyType.empty()) {
    const std::string same = keyTypeOf(X509_get0_pubkey(oldCert));
    if (!same.empty()) keyType = same;
  }
}

int cmdRequest(const Options& o) {
  const bool renew = !o.renew.empty();
  if (!renew) {
    require(o.label, "--label L", o);
    require(o.subject, "--subject DN", o);
  } else if (!o.subject.empty()) {
    throw UsageError("--renew takes the subject of the record renewed; leave out --subject");
  }
  if (o.reuseKey && !renew) throw UsageError("--reuse-key needs --renew LABEL");
  if (o.reuseKey && !o.keyType.empty()) throw UsageError("--reuse-key keeps the key; leave out --key-type");
  require(o.out, "--out REQ.pem", o);
  if (!o.keyType.empty()) checkKeyType(o.keyType);
  const ExtensionSet asked = extensionsFromOptions(o);
  NamePtr subject = renew ? nullptr : parseSubject(o.subject);
  const std::string label = o.label.empty() ? o.renew : o.label;
  auto db = openDatabase(o, true);
  db->ensureKeyPairTable();
  ZEFDBManager& m = db->manager();
  setContext("request " + quoted(label) + " in", db->keyPairFile());
  ExtensionSet extensions;
  KeyPtr key;
  std::string keyType = o.keyType.empty() ? kDefaultKeyType : o.keyType;
  if (renew) {
    setContext("renew " + quoted(o.renew) + " in", db->keyFile());
    std::unique_ptr<ZEFASNKeyRecord> old = keyByLabel(m, o.renew);
    if (!old) failNoRecord("no key record labelled " + quoted(o.renew));
    CertPtr oldCert = toX509(old->getCertificate().getEncoded());
    subject.reset(X509_NAME_dup(X509_get_subject_name(oldCert.get())));
    extensions.copyFrom(X509_get0_extensions(oldCert.get()), carriedExtensionTypes());
    renewalKey(o, *old, oldCert.get(), db->password(), key, keyType);
    setContext("request " + quoted(label) + " in", db->keyPairFile());
  }
  extensions.overlay(asked);
  if (!key) key = generateKey(keyType);
  ReqPtr req = makeRequest(key.get(), subject.get(), extensions.empty() ? nullptr : &extensions);
  const ZEFBuffer der = derOf(req.get());
  ZEFASNKeyPairRecord rec;
  rec.setLabel(labelObject(label));
  ZEFASNUtility::setDEREncoding(rec.getKeyPair().getRequest(), der);
  rec.getKeyPair().getPrivateKey() = encryptKey(key.get(), db->password());
  m.insertKeyPair(rec);
  setContext("write request", o.out);
  writeOutputFile(o.out, ZEFASNUtility::encodePEM(der, "CERTIFICATE REQUEST"), false);
  Json j = recordResult("requested", Table::Requests, label, recordIdOf(rec));
  j.set("file", o.out);
  j.set("subject", nameText(subject.get()));
  j.set("keyType", keyType);
  j.set("renews", renew ? Json(o.renew) : Json());
  j.set("reusedKey", o.reuseKey);
  emit(o, j, recordText("requested", Table::Requests, label, recordIdOf(rec)) + "request written to " + o.out + "\n");
  return 0;
}

int cmdReceive(const Options& o) {
  require(o.cert, "--cert FILE", o);
  setContext("read certificate", o.cert);
  ZEFASNCertificate cert = certificateFromFile(o.cert);
  auto db = openDatabase(o, true);
  ZEFDBManager& m = db->manager();
  setContext("receive " + o.cert + " in", db->keyFile());
  if (!m.isKeyPairEnabled()) {
    if (fileExists(db->keyPairFile())) {
      // The file is there but did not open: the system or enabling it
      // again gives the reason.
      setContext("open", db->keyPairFile());
      if (const int err = openError(db->keyPairFile())) {
        throw ToolException(kSource, __LINE__, zef_err::kFileOpen, "file cannot be opened", err);
      }
      m.enableKeyPair();
      if (!m.isKeyPairEnabled()) {
        throw ToolException(kSource, __LINE__, zef_err::kFileOpen, "the requests table cannot be opened");
      }
      setContext("receive " + o.cert + " in", db->keyFile());
    } else {
      failNoRecord("the database has no pending requests (no " + db->keyPairFile() + ")");
    }
  }
  std::unique_ptr<ZEFASNKeyPairRecord> pending(
      m.getKeyPairByIndex(ZEFDBKeyPairKind::SubjectPublicKeyInfo, cert.getSubjectPublicKeyInfo()));
  if (!pending) failNoRecord("no pending request has the public key of " + o.cert);
  const std::string label = o.label.empty() ? pending->getLabel().getValue().str() : o.label;
  // A key record with the label and the certificate's subject is renewed:
  // its certificate and key are replaced, its flags stay.
  std::unique_ptr<ZEFASNKeyRecord> renewed = keyByLabel(m, label);
  if (renewed) {
    CertPtr before = toX509(renewed->getCertificate().getEncoded());
    CertPtr after = toX509(cert.getEncoded());
    if (X509_NAME_cmp(X509_get_subject_name(before.get()), X509_get_subject_name(after.get())) != 0) renewed.reset();
  }
  ChangeSet changes(*db);
  uint32_t id = 0;
  if (renewed) {
    const ZEFASNKeyRecord before = *renewed;
    renewed->setCertificate(cert);
    renewed->setPrivateKey(pending->getKeyPair().getPrivateKey());
    if (o.trusted) renewed->setFlags(renewed->getFlags() | ZEFASNKeyRecord::Trusted);
    m.updateKeyByIndex(ZEFDBKeyKind::Label, *renewed);
    changes.onUndo([&m, before] {
      ZEFASNKeyRecord r = before;
      m.updateKeyByIndex(ZEFDBKeyKind::Label, r);
    });
    id = recordIdOf(*renewed);
  } else {
    ZEFASNKeyRecord rec = keyRecord(label, cert, o.trusted);
    rec.setPrivateKey(pending->getKeyPair().getPrivateKey());
    m.insertKey(rec);
    const ZEFASNInteger recordId = rec.getRecordID();
    changes.onUndo([&m, recordId] { m.deleteKeyByIndex(ZEFDBKeyKind::RecordID, recordId); });
    id = recordIdOf(rec);
  }
  if (!m.deleteKeyPairByIndex(ZEFDBKeyPairKind::SubjectPublicKeyInfo, cert.getSubjectPublicKeyInfo())) {
    failNoRecord("the pending request vanished");
  }
  changes.commit();
  Json j = recordResult(renewed ? "renewed" : "received", Table::Keys, label, id);
  j.set("request", pending->getLabel().getValue().str());
  j.set("renewed", static_cast<bool>(renewed));
  emit(o, j, recordText(renewed ? "renewed" : "received", Table::Keys, label, id));
  return 0;
}

int cmdSelfSign(const Options& o) {
  const bool renew = !o.renew.empty();
  if (!renew) {
    require(o.label, "--label L", o);
    require(o.subject, "--subject DN", o);
  } else if (!o.subject.empty() || !o.label.empty()) {
    throw UsageError("--renew keeps the record's label and subject; leave out --label and --subject");
  }
  if (o.reuseKey && !renew) throw UsageError("--reuse-key needs --renew LABEL");
  if (o.reuseKey && !o.keyType.empty()) throw UsageError("--reuse-key keeps the key; leave out --key-type");
  if (!o.keyType.empty()) checkKeyType(o.keyType);
  const ExtensionSet asked = extensionsFromOptions(o);
  NamePtr subject = renew ? nullptr : parseSubject(o.subject);
  const std::string label = renew ? o.renew : o.label;
  auto db = openDatabase(o, true);
  ZEFDBManager& m = db->manager();
  setContext("self-sign " + quoted(label) + " in", db->keyFile());
  std::string keyType = o.keyType.empty() ? kDefaultKeyType : o.keyType;
  std::unique_ptr<ZEFASNKeyRecord> old;
  CertPtr oldCert;
  KeyPtr key;
  int64_t days = o.days.value_or(365);
  if (renew) {
    old = keyByLabel(m, o.renew);
    if (!old) failNoRecord("no key record labelled " + quoted(o.renew));
    oldCert = toX509(old->getCertificate().getEncoded());
    if (X509_self_signed(oldCert.get(), 0) != 1) {
      throw ToolException(kSource, __LINE__, zef_err::kToolkitArgument,
                          "the certificate of " + quoted(o.renew) +
                              " is not self-signed; renew it with 'request --renew' and its CA");
    }
    subject.reset(X509_NAME_dup(X509_get_subject_name(oldCert.get())));
    renewalKey(o, *old, oldCert.get(), db->password(), key, keyType);
    if (!o.days) {  // as long as the certificate renewed
      const int64_t span = timeOf(X509_get0_notAfter(oldCert.get())) - timeOf(X509_get0_notBefore(oldCert.get()));
      days = std::max<int64_t>(1, (span + 43200) / 86400);
    }
  }
  if (!key) key = generateKey(keyType);
  // A CA unless an end-entity certificate is asked for (names or purposes
  // without --ca-constraint); a renewal keeps what the old one had.
  const bool endEntity = (!o.san.empty() || !o.extKeyUsage.empty()) && !o.caConstraint;
  ExtensionSet extensions = defaultExtensions(!endEntity, o.pathLen, key.get());
  if (renew) extensions.copyFrom(X509_get0_extensions(oldCert.get()), carriedExtensionTypes());
  extensions.overlay(asked);
  CertPtr x509 = makeSelfSigned(key.get(), subject.get(), days, &extensions);
  const ZEFASNCertificate cert = certificateFromDER(derOf(x509.get()));
  uint32_t id = 0;
  if (renew) {
    old->setCertificate(cert);
    old->setPrivateKey(encryptKey(key.get(), db->password()));
    if (o.trusted) old->setFlags(old->getFlags() | ZEFASNKeyRecord::Trusted);
    m.updateKeyByIndex(ZEFDBKeyKind::Label, *old);
    id = recordIdOf(*old);
  } else {
    ZEFASNKeyRecord rec = keyRecord(label, cert, o.trusted);
    rec.setPrivateKey(encryptKey(key.get(), db->password()));
    m.insertKey(rec);
    id = recordIdOf(rec);
  }
  Json j = recordResult(renew ? "renewed" : "self-signed", Table::Keys, label, id);
  j.set("subject", nameText(subject.get()));
  j.set("keyType", keyType);
  j.set("ca", isCA(extensions));
  j.set("notAfter", formatTime(timeOf(X509_get0_notAfter(x509.get()))));
  j.set("reusedKey", o.reuseKey);
  emit(o, j, recordText(renew ? "renewed" : "self-signed", Table::Keys, label, id));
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
  if (o.version) {
    std::cout << versionText();
    return 0;
  }
  if (o.command.empty()) {
    std::cerr << helpText("");
    return 2;
  }
  if (o.command == "help" || o.help) {
    std::cout << helpText(o.command == "help" && !o.positional.empty() ? o.positional.front() : o.command);
    return 0;
  }
  // Fail before anything is done when no password can come.
  if (o.command != "demo" && o.command != "print") requireDatabasePasswordSource(o);
  setOverwriteAllowed(o.force);
  // An output file that exists stops the command before it changes anything.
  if (!o.out.empty() && o.out != "-" && !o.force && fileExists(o.out)) {
    setContext("write", o.out);
    throw ToolException(kSource, __LINE__, zef_err::kFileExists, "the file exists; --force replaces it");
  }
  InterruptGuard interrupts;
  Plugin::load(o.traceFile);
  static const std::vector<std::pair<std::string, int (*)(const Options&)>> kCommands = {
      {"create", cmdCreate},      {"info", cmdInfo},      {"list", cmdList},         {"show", cmdShow},
      {"find", cmdFind},          {"add", cmdAdd},        {"import", cmdImport},     {"export", cmdExport},
      {"delete", cmdDelete},      {"rename", cmdRename},  {"request", cmdRequest},   {"receive", cmdReceive},
      {"self-sign", cmdSelfSign}, {"add-crl", cmdAddCRL}, {"validate", cmdValidate}, {"sign", cmdSign},
      {"default", cmdDefault},    {"trust", cmdTrust},    {"merge", cmdMerge},       {"password", cmdPassword},
      {"label", cmdLabel},        {"verify", cmdVerify},  {"repair", cmdRepair},     {"demo", cmdDemo},
      {"revoke", cmdRevoke},      {"gen-crl", cmdGenCRL}, {"print", cmdPrint}};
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
