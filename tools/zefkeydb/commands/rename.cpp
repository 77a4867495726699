// rename: relabel a record.
#include "commands.h"
#include "pki.h"
#include "records.h"
#include "zef/zefasn.h"

namespace zefkeydb {

namespace {

const TextOption kTo{"to", "--to NEW              the new label"};

int run(Context& c, const Options& o) {
  require(o[opt::label], "--label L", o);
  require(o[kTo], "--to NEW", o);
  parseTables(o[opt::table]);
  auto db = openDatabase(c, o, true);
  ZEFDBManager& m = db->manager();
  const Table t = tableOfLabel(m, o);
  c.step("rename " + quoted(o[opt::label]) + " in", db->keyFile());
  // The record is found again by a unique key that the new label leaves as
  // it is (its signature, or a request's public key), not by the identifier
  // its slot carries, which need not be the one the index holds (a file
  // whose slots' identifiers do not rise is renumbered when it is read).
  uint32_t id = 0;
  if (t == Table::Keys) {
    auto r = keyByLabel(m, o[opt::label]);
    r->setLabel(labelObject(o[kTo]));
    m.updateKeyByIndex(ZEFDBKeyKind::Signature, *r);
    id = recordIdOf(*r);
  } else if (t == Table::Requests) {
    auto r = keyPairByLabel(m, o[opt::label]);
    r->setLabel(labelObject(o[kTo]));
    m.updateKeyPairByIndex(ZEFDBKeyPairKind::SubjectPublicKeyInfo, *r);
    id = recordIdOf(*r);
  } else {
    auto r = crlByLabel(m, o[opt::label]);
    r->setLabel(labelObject(o[kTo]));
    m.updateCRLByIndex(ZEFDBCRLKind::Signature, *r);
    id = recordIdOf(*r);
  }
  Json j = recordResult("renamed", t, o[kTo], id);
  j.set("from", o[opt::label]);
  emit(c, o, j,
       "renamed " + quoted(o[opt::label]) + " to " + quoted(o[kTo]) + " (record " + std::to_string(id) + ") in " +
           tableName(t) + "\n");
  return 0;
}

}  // namespace

extern const CommandDecl renameCommand{"rename",
                                       "rename --db BASE --label L --to NEW [--table T]",
                                       "relabel a record",
                                       {&opt::db, &opt::label, &kTo, &opt::table},
                                       "",
                                       0,
                                       run,
                                       false};

}  // namespace zefkeydb
