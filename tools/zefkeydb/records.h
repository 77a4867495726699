// Records of the three tables as zefkeydb shows and finds them.
#ifndef ZEFKEYDB_RECORDS_H
#define ZEFKEYDB_RECORDS_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "output.h"
#include "zef/zefasn.h"
#include "zef/zefdbmanager.h"

namespace zefkeydb {

enum class Table { Keys, Requests, CRLs };
const char* tableName(Table t);
// --table keys|requests|crls|all (default all) as the list of tables.
std::vector<Table> parseTables(const std::optional<std::string>& option);

// A record of any table decoded for display.
struct RecordView {
  Table table = Table::Keys;
  std::string label;
  uint32_t recordId = 0;
  std::string subject;    // keys, requests
  std::string issuer;     // keys, CRLs
  std::string serial;     // keys
  int64_t notBefore = 0;  // keys; CRLs: this update
  int64_t notAfter = 0;   // keys; CRLs: next update (0: none)
  std::string sha1;       // of the certificate, request or CRL DER
  std::string sha256;
  bool hasPrivateKey = false;
  bool trusted = false;
  bool defaultKey = false;
  ZEFBuffer der;
  // False for an object of a file (print): no record id, no flags; the
  // label is a PKCS #12 friendly name or empty.
  bool stored = true;
};

RecordView viewOf(const ZEFASNKeyRecord& r);
RecordView viewOf(const ZEFASNKeyPairRecord& r);
RecordView viewOf(const ZEFASNCRLRecord& r);
// The same fields of a DER certificate, request or CRL that is not a record.
RecordView certificateView(const ZEFBuffer& der);
RecordView requestView(const ZEFBuffer& der);
RecordView crlView(const ZEFBuffer& der);

// "expired", "expiring" (within 30 days) or "valid"; "-" without a date.
std::string expiryStatus(int64_t notAfter, int64_t now);

Json toJson(const RecordView& v, int64_t now);
std::vector<std::string> listHeader();
std::vector<std::string> listRow(const RecordView& v, int64_t now);
// The full text of one record (fields, then OpenSSL's decoding).
std::string showText(const RecordView& v);

// Walks a table through the manager's iterator (nothing when not enabled).
void forEachKey(ZEFDBManager& m, const std::function<void(ZEFASNKeyRecord&)>& f);
void forEachKeyPair(ZEFDBManager& m, const std::function<void(ZEFASNKeyPairRecord&)>& f);
void forEachCRL(ZEFDBManager& m, const std::function<void(ZEFASNCRLRecord&)>& f);
// Every record of the tables, as views.
std::vector<RecordView> viewsOf(ZEFDBManager& m, const std::vector<Table>& tables);

bool tableEnabled(ZEFDBManager& m, Table t);

ZEFASNLabelString labelObject(const std::string& label);
uint32_t recordIdOf(const ZEFASNRecord& r);

// The record with the label in the table, or null.
std::unique_ptr<ZEFASNKeyRecord> keyByLabel(ZEFDBManager& m, const std::string& label);
std::unique_ptr<ZEFASNKeyPairRecord> keyPairByLabel(ZEFDBManager& m, const std::string& label);
std::unique_ptr<ZEFASNCRLRecord> crlByLabel(ZEFDBManager& m, const std::string& label);
// The tables (of those given) that hold a record with the label.
std::vector<Table> tablesWithLabel(ZEFDBManager& m, const std::vector<Table>& tables, const std::string& label);

}  // namespace zefkeydb

#endif  // ZEFKEYDB_RECORDS_H
