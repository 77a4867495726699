// delete: remove a record.
#include "commands.h"
#include "pki.h"
#include "records.h"
#include "zef/zefasn.h"

namespace zefkeydb {

namespace {

// Removes one record, named by its label, from the table that holds it. The table is settled by
// tableOfLabel once the database is open, and each table then has its own delete call on the same
// manager, keyed by the label index. The calls share one result flag, so the failure for a missing
// record and the report are written once, after the switch.
int run(Context& c, const Options& o) {
  require(o[opt::label], "--label L", o);
  // The result is dropped; the table that is used comes from tableOfLabel below.
  parseTables(o[opt::table]);
  auto db = openDatabase(c, o, true);
  ZEFDBManager& m = db->manager();
  const Table t = tableOfLabel(m, o);
  c.step("delete " + quoted(o[opt::label]) + " from", db->keyFile());
  bool deleted = false;
  switch (t) {
    case Table::Keys:
      deleted = m.deleteKeyByIndex(ZEFDBKeyKind::Label, labelObject(o[opt::label]));
      break;
    case Table::Requests:
      deleted = m.deleteKeyPairByIndex(ZEFDBKeyPairKind::Label, labelObject(o[opt::label]));
      break;
    case Table::CRLs:
      deleted = m.deleteCRLByIndex(ZEFDBCRLKind::Label, labelObject(o[opt::label]));
      break;
  }
  if (!deleted) failNoRecord("no record labelled " + quoted(o[opt::label]));
  Json j = Json::object();
  j.set("action", "deleted");
  j.set("table", tableName(t));
  j.set("label", o[opt::label]);
  emit(c, o, j, "deleted " + quoted(o[opt::label]) + " from " + tableName(t) + "\n");
  return 0;
}

}  // namespace

extern const CommandDecl deleteCommand{"delete",
                                       "delete --db BASE --label L [--table T]",
                                       "remove a record",
                                       {&opt::db, &opt::label, &opt::table},
                                       "",
                                       0,
                                       run,
                                       false};

}  // namespace zefkeydb
