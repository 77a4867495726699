// info: format, password expiry, label and the state of each table.
#include <iostream>

#include "commands.h"
#include "pki.h"
#include "records.h"
#include "zef/zefasn.h"

namespace zefkeydb {

namespace {

// Collects the database's header values and one entry per table, then emits them as JSON or as
// text with a table. The run function only opens the database; printInfo does the work on a
// database that is already open, so it can report on one that its caller holds. Whether a table's
// file exists and whether the table is enabled are looked up separately, and counts are taken from
// enabled tables alone.
uint32_t slotCount(ZEFDBManager& m, Table t) {
  const ZEFASNInteger any(0);
  switch (t) {
    case Table::Keys:
      return m.getKeyCountByIndex(ZEFDBKeyKind::All, any);
    case Table::Requests:
      return m.getKeyPairCountByIndex(ZEFDBKeyPairKind::All, any);
    case Table::CRLs:
      return m.getCRLCountByIndex(ZEFDBCRLKind::All, any);
  }
  return 0;
}

size_t recordCount(ZEFDBManager& m, Table t) {
  // The indexes count the records without reading one; a plug-in without
  // the entry has them walked.
  if (ZEFDBRecordsInUseFunction inUse = Plugin::recordsInUseFunction()) {
    // The plug-in takes the table as a number, so this mapping must follow the plug-in's numbering
    // and not the order of the enum.
    const int table = t == Table::Keys ? 0 : t == Table::Requests ? 1 : 2;
    uint32_t count = 0;
    const long code = inUse(&m, table, &count);
    // A nonzero code is not an error for the caller: control falls through to the walk below,
    // which is slower but gives the count as well.
    if (code == 0) return count;
  }
  size_t n = 0;
  switch (t) {
    case Table::Keys:
      forEachKey(m, [&](ZEFASNKeyRecord&) { ++n; });
      break;
    case Table::Requests:
      forEachKeyPair(m, [&](ZEFASNKeyPairRecord&) { ++n; });
      break;
    case Table::CRLs:
      forEachCRL(m, [&](ZEFASNCRLRecord&) { ++n; });
      break;
  }
  return n;
}

int run(Context& c, const Options& o) {
  auto db = openDatabase(c, o, false);
  printInfo(c, o, *db);
  return 0;
}

}  // namespace

void printInfo(Context& c, const Options& o, Database& db) {
  ZEFDBManager& m = db.manager();
  c.step("info", db.keyFile());
  const uint32_t expiration = m.getDBPasswordExpirationTime();
  const bool expired = m.hasDBPasswordExpired();
  const std::string label = m.getDBLabel().str();
  Json tables = Json::array();
  std::vector<std::vector<std::string>> rows;
  for (Table t : allTables()) {
    const bool enabled = tableEnabled(m, t);
    // A disabled table is not queried. Its counts are 0 in the JSON, where "enabled" tells it from
    // an empty table.
    const size_t records = enabled ? recordCount(m, t) : 0;
    const uint32_t slots = enabled ? slotCount(m, t) : 0;
    Json jt = Json::object();
    jt.set("table", tableName(t));
    jt.set("file", fileOf(db, t));
    jt.set("present", fileExists(fileOf(db, t)));
    jt.set("enabled", enabled);
    jt.set("records", static_cast<int64_t>(records));
    jt.set("slots", slots);
    tables.push(std::move(jt));
    // An enabled table with 3 records shows "yes" and "3"; a file that is there but not enabled
    // shows "no" and dashes; a missing file shows "absent" and dashes.
    rows.push_back({tableName(t), fileOf(db, t), enabled ? "yes" : (fileExists(fileOf(db, t)) ? "no" : "absent"),
                    enabled ? std::to_string(records) : "-", enabled ? std::to_string(slots) : "-"});
  }
  Json j = Json::object();
  j.set("base", db.base());
  j.set("format", m.getDBVersion());
  j.set("label", label);
  // An expiration of 0 means the password never expires, so it must not reach formatTime as if it
  // were a date.
  j.set("passwordExpires", expiration != 0 ? Json(formatTime(expiration)) : Json());
  j.set("passwordExpired", expired);
  j.set("tables", std::move(tables));
  if (o[opt::json]) {
    emit(c, o, j, "");
    return;
  }
  std::cout << "Database:  " << db.base() << "\n"
            << "Format:    " << m.getDBVersion() << "\n"
            << "Label:     " << label << "\n"
            << "Password:  "
            << (expiration == 0 ? std::string("never expires")
                                : (expired ? "expired " : "expires ") + formatTime(expiration))
            << "\n\n";
  printTable(std::cout, {"TABLE", "FILE", "ENABLED", "RECORDS", "SLOTS"}, rows);
}

extern const CommandDecl infoCommand{
    "info", "info --db BASE", "format, password expiry, label and the state of each table", {&opt::db}, "", 0, run,
    false};

}  // namespace zefkeydb
