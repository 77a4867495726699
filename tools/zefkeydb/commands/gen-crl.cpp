// gen-crl: issue the CRL of a CA record again (next CRL number, new dates) and write it out.
#include <algorithm>

#include "commands.h"
#include "pki.h"
#include "records.h"
#include "revocation.h"

namespace zefkeydb {

namespace {

// Issues a fresh CRL for a CA whose record and key are in the database, stores it and optionally
// writes it as PEM. The CA is loaded first, then the CRL table is ensured and searched for the
// CA's present CRL. That CRL, if there is one, is handed to issue as the predecessor and to store
// as the record it concerns.
int run(Context& c, const Options& o) {
  if (o[opt::ca].empty()) throw UsageError("'gen-crl' needs --ca LABEL");
  auto db = openDatabase(c, o, true);
  c.step("issue the CRL of " + quoted(o[opt::ca]) + " in", db->keyFile());
  // Loaded before ensureCRLTable, so a failure here comes before that table is touched.
  const Authority a = loadAuthority(*db, o[opt::ca]);
  db->ensureCRLTable();
  c.step("issue the CRL of " + quoted(o[opt::ca]) + " in", db->crlFile());
  std::unique_ptr<ZEFASNCRLRecord> existing = authorityCRL(db->manager(), a);
  // Null when the CA has no CRL yet; issue and store both have to take that case.
  CRLPtr old = existing ? toX509CRL(existing->getCRL().getEncoded()) : nullptr;
  CRLPtr crl = issue(a, old.get(), nullptr, o[opt::days]);
  uint32_t id = 0;
  const std::string label = store(*db, a, existing.get(), crl.get(), id);
  // The file is written after the store and from the same crl, so it matches what the database
  // holds.
  if (!o[opt::out].empty()) {
    c.step("write CRL", o[opt::out]);
    writeOutputFile(c, o[opt::out], ZEFASNUtility::encodePEM(derOf(crl.get()), "X509 CRL"), false);
  }
  Json j = crlJson("issued", a, label, id, crl.get());
  j.set("file", o[opt::out].empty() ? Json() : Json(o[opt::out]));
  emit(c, o, j,
       "CRL " + quoted(label) + " number " + std::to_string(crlNumber(crl.get())) + " with " +
           std::to_string(entriesOf(crl.get())) + " entries, next update " +
           formatTime(timeOf(X509_CRL_get0_nextUpdate(crl.get()))) +
           (o[opt::out].empty() ? "" : "; written to " + o[opt::out]) + "\n");
  return 0;
}

}  // namespace

extern const CommandDecl genCrlCommand{
    "gen-crl",
    "gen-crl --db BASE --ca LABEL [--days N] [--out FILE] [--force]",
    "issue the CRL of a CA record again (next CRL number, new dates) and write it out",
    {&opt::db, &opt::ca, &opt::days, &opt::out, &opt::force},
    "\n  --ca LABEL            the key record of the CA (with its key)\n"
    "  --days N              the next update, N days from now (default 30)\n"
    "  --out FILE            also write the CRL (PEM)\n"
    "  --force               replace FILE when it exists\n",
    0,
    run,
    false};

}  // namespace zefkeydb
