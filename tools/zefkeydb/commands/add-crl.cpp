// add-crl: a CRL.
#include "commands.h"
#include "pki.h"
#include "records.h"
#include "zef/zefasn.h"

namespace zefkeydb {

namespace {

// Reads the CRL file before it opens the database, so a file that does not parse fails with the
// database untouched, then inserts the CRL under its label and reports the new record.
int run(Context& c, const Options& o) {
  require(o[opt::label], "--label L", o);
  require(o[opt::crl], "--crl FILE", o);
  c.step("read CRL", o[opt::crl]);
  ZEFASNCertificateList crl = crlFromFile(o[opt::crl]);
  auto db = openDatabase(c, o, true);
  // The table has to be there before insertCRL.
  db->ensureCRLTable();
  c.step("add CRL " + quoted(o[opt::label]) + " to", db->crlFile());
  ZEFASNCRLRecord rec;
  rec.setLabel(labelObject(o[opt::label]));
  rec.setCRL(crl);
  db->manager().insertCRL(rec);
  // recordIdOf is asked after the insert, which gives the record its id.
  emit(c, o, recordResult("added", Table::CRLs, o[opt::label], recordIdOf(rec)),
       recordText("added", Table::CRLs, o[opt::label], recordIdOf(rec)));
  return 0;
}

}  // namespace

extern const CommandDecl addCrlCommand{
    "add-crl", "add-crl --db BASE --label L --crl FILE", "a CRL", {&opt::db, &opt::label, &opt::crl}, "", 0, run,
    false};

}  // namespace zefkeydb
