// trust: trust a certificate as a CA, or stop trusting it.
#include <algorithm>

#include "commands.h"
#include "longwork.h"
#include "pki.h"
#include "records.h"
#include "zef/zefasn.h"

namespace zefkeydb {

namespace {

// kOn and kOff are compared with each other in run, so neither flag has a default: leaving both
// out is a usage error, not a query of the present state.
const FlagOption kOn{"on"};
const FlagOption kOff{"off"};

int run(Context& c, const Options& o) {
  if (o[opt::label].empty()) throw UsageError("'trust' needs --label L");
  // Equal values mean both flags or neither, so one comparison refuses both cases before the
  // database is opened.
  if (o[kOn] == o[kOff]) throw UsageError("'trust' needs exactly one of --on and --off");
  auto db = openDatabase(c, o, true);
  ZEFDBManager& m = db->manager();
  c.step("trust " + quoted(o[opt::label]) + " in", db->keyFile());
  std::unique_ptr<ZEFASNKeyRecord> r = requireKey(m, o[opt::label]);
  const uint32_t flags = r->getFlags();
  // Only the Trusted bit differs between flags and wanted. The cast makes the complement a 32-bit
  // mask with every other bit set, so clearing it keeps the rest.
  const uint32_t wanted =
      o[kOn] ? (flags | ZEFASNKeyRecord::Trusted) : (flags & ~static_cast<uint32_t>(ZEFASNKeyRecord::Trusted));
  // A record already in the wanted state is not written at all; the command still succeeds and
  // reports changed as false.
  if (wanted != flags) {
    // The batch must exist before the update: if updateKeyByIndex throws, its destructor drops the
    // change, and only commit keeps it.
    Batch batch(*db);
    r->setFlags(wanted);
    m.updateKeyByIndex(ZEFDBKeyKind::Label, *r);
    batch.commit();
  }
  Json j = Json::object();
  j.set("action", o[kOn] ? "trusted" : "untrusted");
  j.set("table", "keys");
  j.set("label", o[opt::label]);
  j.set("recordId", recordIdOf(*r));
  j.set("changed", wanted != flags);
  emit(c, o, j,
       quoted(o[opt::label]) + (o[kOn] ? " is trusted as a CA" : " is not trusted") +
           (wanted != flags ? "\n" : " (it was already)\n"));
  return 0;
}

}  // namespace

extern const CommandDecl trustCommand{"trust",
                                      "trust --db BASE --label L --on|--off",
                                      "trust a certificate as a CA, or stop trusting it",
                                      {&opt::db, &opt::label, &kOn, &kOff},
                                      "\n  --on, --off           set or clear the trusted flag\n",
                                      0,
                                      run,
                                      false};

}  // namespace zefkeydb
