/*
 * Turns certificates, requests and CRLs into one flat RecordView and renders that as JSON, as a
 * list row or as full text. The DER is parsed first and yields names, times and fingerprints; for
 * a stored record, viewOf then adds the label, id and flags on top. The walks and label lookups
 * treat a table that is not enabled as empty, so callers need no test of their own. Records come
 * from the manager as raw pointers and are held in unique_ptr from then on.
 */
#include "records.h"

#include "columns.h"

#include <sstream>

#include "options.h"
#include "pki.h"
#include "zef/zefdbmanager.h"

namespace zefkeydb {

namespace {
// 30 days, or 2592000 seconds; the 64-bit type matches the time values it is compared with.
constexpr int64_t kExpiringSeconds = int64_t{30} * 86400;
}

const char* tableName(Table t) {
  switch (t) {
    case Table::Keys:
      return "keys";
    case Table::Requests:
      return "requests";
    case Table::CRLs:
      return "crls";
  }
  // Reached only by a value outside the three enumerators.
  return "?";
}

std::vector<Table> parseTables(const std::optional<std::string>& option) {
  // A missing option means the same as "all". The order given here is also the order in which
  // viewsOf and tablesWithLabel return their results.
  if (!option || *option == "all") return {Table::Keys, Table::Requests, Table::CRLs};
  if (*option == "keys") return {Table::Keys};
  if (*option == "requests") return {Table::Requests};
  if (*option == "crls") return {Table::CRLs};
  throw UsageError("--table: '" + *option + "' is not one of keys, requests, crls, all");
}

RecordView viewOf(const ZEFASNKeyRecord& r) {
  // certificateView fills everything that comes from the DER and sets stored to false; the lines
  // below add what only the record knows and turn stored to true. The other viewOf overloads work
  // in the same way.
  RecordView v = certificateView(r.getCertificate().getEncoded());
  v.label = r.getLabel().getValue().str();
  v.recordId = recordIdOf(r);
  v.stored = true;
  v.hasPrivateKey = r.hasPrivateKey();
  v.trusted = (r.getFlags() & ZEFASNKeyRecord::Trusted) != 0;
  v.defaultKey = (r.getFlags() & ZEFASNKeyRecord::DefaultKey) != 0;
  return v;
}

// Also serves certificates that are in no database: label, id and flags keep their initial values.
// The fingerprints are taken over the bytes as given, not over a new encoding by OpenSSL.
RecordView certificateView(const ZEFBuffer& der) {
  RecordView v;
  v.table = Table::Keys;
  v.der = der;
  v.stored = false;
  CertPtr cert = toX509(v.der);
  v.subject = nameText(X509_get_subject_name(cert.get()));
  v.issuer = nameText(X509_get_issuer_name(cert.get()));
  v.serial = serialHex(X509_get0_serialNumber(cert.get()));
  v.notBefore = timeOf(X509_get0_notBefore(cert.get()));
  v.notAfter = timeOf(X509_get0_notAfter(cert.get()));
  v.sha1 = fingerprint(v.der, EVP_sha1());
  v.sha256 = fingerprint(v.der, EVP_sha256());
  return v;
}

RecordView viewOf(const ZEFASNKeyPairRecord& r) {
  RecordView v = requestView(r.getKeyPair().getRequest().getEncoded());
  v.label = r.getLabel().getValue().str();
  v.recordId = recordIdOf(r);
  v.stored = true;
  // A key pair record is judged by whether its encrypted key field is empty.
  v.hasPrivateKey = !r.getKeyPair().getPrivateKey().isEmpty();
  return v;
}

// A request has no issuer, serial number or validity, so those fields are not set here.
RecordView requestView(const ZEFBuffer& der) {
  RecordView v;
  v.table = Table::Requests;
  v.der = der;
  v.stored = false;
  ReqPtr req = toX509Req(v.der);
  v.subject = nameText(X509_REQ_get_subject_name(req.get()));
  v.sha1 = fingerprint(v.der, EVP_sha1());
  v.sha256 = fingerprint(v.der, EVP_sha256());
  return v;
}

RecordView viewOf(const ZEFASNCRLRecord& r) {
  RecordView v = crlView(r.getCRL().getEncoded());
  v.label = r.getLabel().getValue().str();
  v.recordId = recordIdOf(r);
  v.stored = true;
  return v;
}

RecordView crlView(const ZEFBuffer& der) {
  RecordView v;
  v.table = Table::CRLs;
  v.der = der;
  v.stored = false;
  CRLPtr crl = toX509CRL(v.der);
  v.issuer = nameText(X509_CRL_get_issuer(crl.get()));
  // The two update times take the places of the validity dates, so expiryStatus and the NOT-AFTER
  // column work for CRLs too.
  v.notBefore = timeOf(X509_CRL_get0_lastUpdate(crl.get()));
  v.notAfter = timeOf(X509_CRL_get0_nextUpdate(crl.get()));
  v.sha1 = fingerprint(v.der, EVP_sha1());
  v.sha256 = fingerprint(v.der, EVP_sha256());
  return v;
}

std::string expiryStatus(int64_t notAfter, int64_t now) {
  // 0 stands for no date and has to be tested first, or it would count as expired. With now at
  // 1000000, a notAfter of 1000000 is expired, 3592000 (exactly 30 days on) is expiring and
  // 3592001 is valid.
  if (notAfter == 0) return "-";
  if (notAfter <= now) return "expired";
  if (notAfter - now <= kExpiringSeconds) return "expiring";
  return "valid";
}

// Every key is set for every kind of object, with null where it does not apply, so readers can
// rely on a fixed set of keys.
Json toJson(const RecordView& v, int64_t now) {
  Json j = Json::object();
  j.set("table", tableName(v.table));
  // A stored record with an empty label gives an empty string; null is left for an object outside
  // the database that has no label.
  j.set("label", v.stored || !v.label.empty() ? Json(v.label) : Json());
  j.set("recordId", v.stored ? Json(v.recordId) : Json());
  j.set("subject", v.table == Table::CRLs ? Json() : Json(v.subject));
  j.set("issuer", v.table == Table::Requests ? Json() : Json(v.issuer));
  j.set("serial", v.table == Table::Keys ? Json(v.serial) : Json());
  j.set("notBefore", v.notBefore != 0 ? Json(formatTime(v.notBefore)) : Json());
  j.set("notAfter", v.notAfter != 0 ? Json(formatTime(v.notAfter)) : Json());
  j.set("status", expiryStatus(v.notAfter, now));
  j.set("sha1", v.sha1);
  j.set("sha256", v.sha256);
  j.set("hasPrivateKey", v.hasPrivateKey);
  // Trust and default marks belong to a record, so an object that is not stored gets null rather
  // than false.
  j.set("trusted", v.stored ? Json(v.trusted) : Json());
  j.set("defaultKey", v.stored ? Json(v.defaultKey) : Json());
  j.set("name", shortName(v));
  j.set("flags", v.stored ? Json(flagsText(v)) : Json());
  return j;
}

std::vector<std::string> listHeader() {
  return {"TABLE", "LABEL", "ID", "SUBJECT", "ISSUER", "SERIAL", "NOT-AFTER", "SHA1", "SHA256", "KEY", "TRUSTED"};
}

// The cells must stay in the order of listHeader, eleven in both; a column added to one has to be
// added to the other.
std::vector<std::string> listRow(const RecordView& v, int64_t now) {
  std::string notAfter = formatTime(v.notAfter);
  std::string status = expiryStatus(v.notAfter, now);
  // Only these two states are worth a remark in the table; "valid" and "-" leave the date alone.
  if (status == "expired" || status == "expiring") notAfter += " (" + status + ")";
  return {tableName(v.table),
          v.label,
          std::to_string(v.recordId),
          v.subject.empty() ? "-" : v.subject,
          v.issuer.empty() ? "-" : v.issuer,
          v.serial.empty() ? "-" : v.serial,
          notAfter,
          v.sha1,
          v.sha256,
          v.hasPrivateKey ? "yes" : "no",
          v.trusted ? "yes" : "no"};
}

std::string showText(const RecordView& v) {
  std::ostringstream out;
  out << "Table:        " << tableName(v.table) << "\n";
  if (v.stored || !v.label.empty()) out << "Label:        " << v.label << "\n";
  if (v.stored) out << "Record id:    " << v.recordId << "\n";
  if (v.table == Table::Keys && v.stored) {
    out << "Flags:        " << (v.trusted ? "trusted" : "not trusted") << (v.defaultKey ? ", default key" : "") << "\n";
  }
  if (v.table != Table::CRLs) out << "Private key:  " << (v.hasPrivateKey ? "yes (encrypted)" : "no") << "\n";
  out << "SHA-1:        " << v.sha1 << "\n"
      << "SHA-256:      " << v.sha256 << "\n";
  // The object is parsed again from the DER kept in the view. The temporary smart pointer lives
  // until the end of its statement, so the raw pointer stays valid while the text is made.
  switch (v.table) {
    case Table::Keys:
      out << certificateText(toX509(v.der).get());
      break;
    case Table::Requests:
      out << requestText(toX509Req(v.der).get());
      break;
    case Table::CRLs:
      out << crlText(toX509CRL(v.der).get());
      break;
  }
  return out.str();
}

bool tableEnabled(ZEFDBManager& m, Table t) {
  switch (t) {
    case Table::Keys:
      return m.isKeyEnabled();
    case Table::Requests:
      return m.isKeyPairEnabled();
    case Table::CRLs:
      return m.isCRLEnabled();
  }
  return false;
}

// f gets a record that is destroyed as soon as it returns, so a callback has to copy or move out
// what it wants to keep. An exception from f ends the walk, and both record and iterator are still
// freed.
void forEachKey(ZEFDBManager& m, const std::function<void(ZEFASNKeyRecord&)>& f) {
  if (!m.isKeyEnabled()) return;
  std::unique_ptr<ZEFDBIterator> it(m.getKeyIterator());
  for (;;) {
    std::unique_ptr<ZEFASNKeyRecord> r(m.getKeyNextRecord(*it));
    if (!r) break;
    f(*r);
  }
}

void forEachKeyPair(ZEFDBManager& m, const std::function<void(ZEFASNKeyPairRecord&)>& f) {
  // cmdMerge relies on this: a database without this table simply contributes no pairs.
  if (!m.isKeyPairEnabled()) return;
  std::unique_ptr<ZEFDBIterator> it(m.getKeyPairIterator());
  for (;;) {
    std::unique_ptr<ZEFASNKeyPairRecord> r(m.getKeyPairNextRecord(*it));
    if (!r) break;
    f(*r);
  }
}

void forEachCRL(ZEFDBManager& m, const std::function<void(ZEFASNCRLRecord&)>& f) {
  if (!m.isCRLEnabled()) return;
  std::unique_ptr<ZEFDBIterator> it(m.getCRLIterator());
  for (;;) {
    std::unique_ptr<ZEFASNCRLRecord> r(m.getCRLNextRecord(*it));
    if (!r) break;
    f(*r);
  }
}

// The views follow the order of tables, and within one table that of its iterator. All of them are
// held in memory together.
std::vector<RecordView> viewsOf(ZEFDBManager& m, const std::vector<Table>& tables) {
  std::vector<RecordView> views;
  for (Table t : tables) {
    switch (t) {
      case Table::Keys:
        forEachKey(m, [&](ZEFASNKeyRecord& r) { views.push_back(viewOf(r)); });
        break;
      case Table::Requests:
        forEachKeyPair(m, [&](ZEFASNKeyPairRecord& r) { views.push_back(viewOf(r)); });
        break;
      case Table::CRLs:
        forEachCRL(m, [&](ZEFASNCRLRecord& r) { views.push_back(viewOf(r)); });
        break;
    }
  }
  return views;
}

ZEFASNLabelString labelObject(const std::string& label) { return ZEFASNLabelString(ZEFString(label)); }

uint32_t recordIdOf(const ZEFASNRecord& r) { return ZEFDBUtility::asnToRecordID(r.getRecordID()); }

std::unique_ptr<ZEFASNKeyRecord> keyByLabel(ZEFDBManager& m, const std::string& label) {
  // Null means either no such label or no enabled table; a caller that must tell them apart can
  // ask tableEnabled.
  if (!m.isKeyEnabled()) return nullptr;
  return std::unique_ptr<ZEFASNKeyRecord>(m.getKeyByIndex(ZEFDBKeyKind::Label, labelObject(label)));
}

std::unique_ptr<ZEFASNKeyPairRecord> keyPairByLabel(ZEFDBManager& m, const std::string& label) {
  if (!m.isKeyPairEnabled()) return nullptr;
  return std::unique_ptr<ZEFASNKeyPairRecord>(m.getKeyPairByIndex(ZEFDBKeyPairKind::Label, labelObject(label)));
}

std::unique_ptr<ZEFASNCRLRecord> crlByLabel(ZEFDBManager& m, const std::string& label) {
  if (!m.isCRLEnabled()) return nullptr;
  return std::unique_ptr<ZEFASNCRLRecord>(m.getCRLByIndex(ZEFDBCRLKind::Label, labelObject(label)));
}

// A label is looked up in each table separately and may be found in several, hence a list. The
// record fetched for the test is dropped at once, and an empty result means that none of the given
// tables has it.
std::vector<Table> tablesWithLabel(ZEFDBManager& m, const std::vector<Table>& tables, const std::string& label) {
  std::vector<Table> found;
  for (Table t : tables) {
    bool has = false;
    switch (t) {
      case Table::Keys:
        has = keyByLabel(m, label) != nullptr;
        break;
      case Table::Requests:
        has = keyPairByLabel(m, label) != nullptr;
        break;
      case Table::CRLs:
        has = crlByLabel(m, label) != nullptr;
        break;
    }
    if (has) found.push_back(t);
  }
  return found;
}

}  // namespace zefkeydb
