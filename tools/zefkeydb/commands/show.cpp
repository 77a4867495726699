// show: one record in full.
#include "commands.h"
#include "pki.h"
#include "records.h"
#include "zef/zefasn.h"

namespace zefkeydb {

namespace {

// Looks one label up in each table that --table selects and prints all the matches together. The
// same label may stand in more than one table, so one call can show a key record, a request and a
// CRL. A table without the label is passed over, and the command fails only when no table has it.
int run(Context& c, const Options& o) {
  require(o[opt::label], "--label L", o);
  std::vector<Table> tables = parseTables(o[opt::table]);
  auto db = openDatabase(c, o, false);
  ZEFDBManager& m = db->manager();
  c.step("show " + quoted(o[opt::label]) + " in", db->keyFile());
  std::vector<RecordView> views;
  for (Table t : tables) {
    if (t == Table::Keys) {
      if (auto r = keyByLabel(m, o[opt::label])) views.push_back(viewOf(*r));
    } else if (t == Table::Requests) {
      if (auto r = keyPairByLabel(m, o[opt::label])) views.push_back(viewOf(*r));
    } else if (auto r = crlByLabel(m, o[opt::label])) {
      views.push_back(viewOf(*r));
    }
  }
  // Checked after the loop, since a miss in one table says nothing about the next.
  if (views.empty()) failNoRecord("no record labelled " + quoted(o[opt::label]));
  emitShown(c, o, Json::object(), views);
  return 0;
}

}  // namespace

extern const CommandDecl showCommand{"show",
                                     "show --db BASE --label L [--table T]",
                                     "one record in full",
                                     {&opt::db, &opt::label, &opt::table},
                                     "",
                                     0,
                                     run,
                                     false};

}  // namespace zefkeydb
