// list: one row per record.
#include <algorithm>
#include <iostream>

#include "columns.h"
#include "commands.h"
#include "longwork.h"
#include "pki.h"
#include "records.h"
#include "validation.h"
#include "zef/zefasn.h"
#include "zef/zeferrors.h"
#include "zef/zefexception.h"

namespace zefkeydb {

namespace {

// Turns the records of the chosen tables into views, filters them by expiry, settles the columns
// and writes one JSON object or table row per view. The run function checks the option
// combinations before it opens the database, then leaves the work to printList. The number of
// views kept comes back from printList, and run turns it into the exit status for --fail-on-match.
// One reading of the clock serves the filter, the cells and the default moment of the check.
constexpr const char* kSource = "./tools/zefkeydb/commands/list";

const FlagOption kCheck{"check"};
const IntegerOption kExpiring{"expiring", 0, 36500};
const FlagOption kWide{"wide"};
const OptionalTextOption kColumns{"columns"};
const FlagOption kFailOnMatch{"fail-on-match"};

int run(Context& c, const Options& o) {
  // The result is dropped: the call is here so that an error it raises comes before the database
  // is opened. printList parses the option again for its own use.
  parseTables(o[opt::table]);
  if (o[opt::at] && !o[kCheck]) throw UsageError("--at needs --check");
  if (o[kFailOnMatch] && !o[kExpiring]) throw UsageError("--fail-on-match needs --expiring DAYS");
  if (o[kWide] && o[kColumns]) throw UsageError("give at most one of --wide and --columns");
  // Parsed early for the same reason as the tables; printList builds the list it uses.
  if (o[kColumns]) parseListColumns(*o[kColumns]);
  auto db = openDatabase(c, o, false);
  const size_t kept = printList(c, o, *db);
  if (o[kFailOnMatch] && kept != 0) {
    db->close();
    std::cerr << "zefkeydb: list " << o[opt::db] << ": " << kept << " record" << (kept == 1 ? "" : "s")
              << " expire within " << *o[kExpiring] << " days\n";
    return 1;
  }
  return 0;
}

}  // namespace

size_t printList(Context& c, const Options& o, Database& db) {
  // A requests or CRL table whose file is there but did not open would be
  // left out without a word.
  for (Table t : parseTables(o[opt::table])) {
    // For Keys this picks the CRL file, which does no harm because the next line skips that table.
    const std::string file = t == Table::Requests ? db.keyPairFile() : db.crlFile();
    if (t == Table::Keys || tableEnabled(db.manager(), t) || !fileExists(file)) continue;
    c.step("open", file);
    c.error().hint = "its records are not listed";
    const int err = openError(file);
    const char* const why = "file cannot be opened";
    // The exception is built only so that describeException can word it. It is not thrown, so the
    // remaining tables are still listed. The system's error code is added when there is one.
    const ToolException e = err != 0 ? ToolException(kSource, __LINE__, zef_err::kFileOpen, why, err)
                                     : ToolException(kSource, __LINE__, zef_err::kFileOpen, why);
    std::cerr << "zefkeydb: warning: " << describeException(c, e) << "\n";
  }
  c.step("list", db.keyFile());
  std::vector<RecordView> views = viewsOf(db.manager(), parseTables(o[opt::table]));
  const int64_t t = now();
  if (o[kExpiring]) {
    // Days become seconds: 30 days put the limit at t + 2592000.
    const int64_t limit = t + *o[kExpiring] * 86400;
    std::vector<RecordView> kept;
    for (auto& v : views) {
      // A notAfter of 0 means there is no date, so the record is left out. There is no lower
      // bound, so records that have expired already are kept too, and with 0 days only those
      // remain.
      if (v.notAfter != 0 && v.notAfter <= limit) kept.push_back(std::move(v));
    }
    views.swap(kept);
  }
  std::vector<std::string> columns =
      o[kColumns] ? parseListColumns(*o[kColumns]) : (o[kWide] ? std::vector<std::string>() : defaultListColumns());
  if (!o[kColumns] && o[kWide]) {
    for (const auto& c : listColumns()) {
      // Wide output leaves "check" out, since that column costs a validation per key record;
      // --check adds it below.
      if (c.name != "check") columns.push_back(c.name);
    }
  }
  // The column may have been named in --columns already, and must not appear twice.
  if (o[kCheck] && std::find(columns.begin(), columns.end(), "check") == columns.end()) columns.push_back("check");
  // Naming "check" in --columns is enough to turn validation on, even without --check.
  const bool wantCheck = std::find(columns.begin(), columns.end(), "check") != columns.end();
  const int64_t at = o[opt::at].value_or(t);
  Json records = Json::array();
  std::vector<std::vector<std::string>> rows;
  for (const auto& v : views) {
    checkInterrupt(0);  // a long --check stops at Ctrl-C
    std::string check = "-";
    // Only key records are validated. Others keep "-" in the table and get an empty Json value in
    // JSON output.
    if (wantCheck && v.table == Table::Keys) {
      c.step("validate " + quoted(v.label) + " in", db.keyFile());
      try {
        check = validateCertificate(db.manager(), certificateFromDER(v.der), at).verdict;
      } catch (const ZEFException& e) {
        std::cerr << "zefkeydb: " << describeException(c, e) << "\n";
        // A certificate that cannot be checked marks its own row and is reported on stderr; the
        // loop goes on with the next record.
        check = "error";
      }
    }
    if (o[opt::json]) {
      Json j = toJson(v, t);
      if (wantCheck) j.set("check", v.table == Table::Keys ? Json(check) : Json());
      records.push(std::move(j));
    } else {
      std::vector<std::string> row;
      row.reserve(columns.size());
      for (const auto& c : columns) row.push_back(c == "check" ? check : listCell(c, v, t));
      rows.push_back(std::move(row));
    }
  }
  if (o[opt::json]) {
    // With nothing to list, JSON output still holds an empty "records" array; the sentences below
    // are for text output only.
    emit(c, o, Json::object().set("records", std::move(records)), "");
  } else if (rows.empty()) {
    std::cout << (o[kExpiring] ? "no records expire within " + std::to_string(*o[kExpiring]) + " days\n"
                               : "no records\n");
  } else {
    std::vector<std::string> header;
    // Runs parallel to header: entry i says whether column i may be shortened to fit the terminal.
    std::vector<bool> cuttable;
    for (const auto& c : columns) {
      header.push_back(listColumn(c).header);
      cuttable.push_back(listColumn(c).cuttable);
    }
    printFitted(std::cout, header, rows, cuttable, terminalWidth());
  }
  // Taken from the filtered views and not from rows, which stay empty in JSON mode, so
  // --fail-on-match works the same in both modes.
  return views.size();
}

extern const CommandDecl listCommand{
    "list",
    "list --db BASE [--table keys|requests|crls|all] [--expiring DAYS [--fail-on-match]] [--check [--at TIME]] "
    "[--wide | --columns A,B,...]",
    "one row per record",
    {&opt::db, &opt::table, &kExpiring, &kCheck, &opt::at, &kWide, &kColumns, &kFailOnMatch},
    "\n  --table T             keys, requests, crls or all (default all)\n"
    "  --expiring DAYS       only records that expire (CRLs: next update) within DAYS\n"
    "  --check               a column with each certificate's 'validate' verdict\n"
    "  --at TIME             the moment of the check (default now)\n"
    "  --fail-on-match       with --expiring: exit status 1 when any record is kept (for monitoring)\n"
    "  --wide                every column (fingerprints, serial, issuer, ...)\n"
    "  --columns A,B,...     these columns, named as the --json fields: table, label, recordId, name,\n"
    "                        subject, issuer, serial, notBefore, notAfter, status, sha1, sha256,\n"
    "                        hasPrivateKey, trusted, defaultKey, flags, check\n"
    "The table fits the terminal (COLUMNS, else its width, else 80): long labels and names end in '…'.\n",
    0,
    run,
    false};

}  // namespace zefkeydb
