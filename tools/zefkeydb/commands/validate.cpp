// validate: the chain of a certificate from the database's trusted CAs and CRLs, and a verdict.
#include <iostream>

#include "commands.h"
#include "pki.h"
#include "records.h"
#include "validation.h"
#include "zef/zefasn.h"

namespace zefkeydb {

namespace {

const TextOption kPurpose{"purpose"};
const TextOption kHostname{"hostname"};
const TextOption kIp{"ip"};

int run(Context& c, const Options& o) {
  // Both empty or both given compare equal, so this one test demands exactly one source for the
  // certificate.
  if (o[opt::label].empty() == o[opt::cert].empty())
    throw UsageError("'validate' needs either --label L or --cert FILE");
  const ValidationChecks checks{o[kPurpose], o[kHostname], o[kIp]};
  // The checks are examined before any file is read or the database opened, so what is refused
  // here costs neither.
  checkValidationChecks(checks);
  ZEFASNCertificate cert;
  // A certificate file is read before the database is opened, so a bad file ends the command
  // early. With --label, cert stays empty until the record can be looked up below.
  if (!o[opt::cert].empty()) {
    c.step("read certificate", o[opt::cert]);
    cert = certificateFromFile(o[opt::cert]);
  }
  // The time is fixed once, so the verdict and the time in the JSON report agree even when --at is
  // absent.
  const int64_t at = o[opt::at].value_or(now());
  auto db = openDatabase(c, o, false);
  ZEFDBManager& m = db->manager();
  const std::string what = o[opt::label].empty() ? o[opt::cert] : quoted(o[opt::label]);
  c.step("validate " + what + " in", db->keyFile());
  if (!o[opt::label].empty()) cert = requireKey(m, o[opt::label])->getCertificate();
  const Validation v = validateCertificate(m, cert, at, checks);
  Json j = validationJson(v, at);
  // Options not given are still set, with a default Json value, so a reader finds the same names
  // in each report.
  j.set("label", o[opt::label].empty() ? Json() : Json(o[opt::label]));
  j.set("cert", o[opt::cert].empty() ? Json() : Json(o[opt::cert]));
  j.set("purpose", o[kPurpose].empty() ? Json() : Json(o[kPurpose]));
  j.set("hostname", o[kHostname].empty() ? Json() : Json(o[kHostname]));
  j.set("ip", o[kIp].empty() ? Json() : Json(o[kIp]));
  // The full report goes out for a failed validation too; a bad verdict is a result of this
  // command, not an exception.
  emit(c, o, j, validationText(v));
  // Any verdict but valid closes the database first, then repeats the verdict and its reason on
  // stderr and returns 1. A revocation reason R adds ", reason R" inside the parentheses.
  if (!v.valid()) {
    db->close();
    std::cerr << "zefkeydb: validate " << what << ": " << v.verdict << " (" << v.reason
              << (v.revocationReason.empty() ? "" : ", reason " + v.revocationReason) << ")\n";
    return 1;
  }
  return 0;
}

}  // namespace

extern const CommandDecl validateCommand{
    "validate",
    "validate --db BASE (--label L | --cert FILE) [--at TIME] [--purpose P] [--hostname NAME | --ip ADDR]",
    "the chain of a certificate from the database's trusted CAs and CRLs, and a verdict",
    {&opt::db, &opt::label, &opt::cert, &opt::at, &kPurpose, &kHostname, &kIp},
    "\n  --label L             the certificate of a key record\n"
    "  --cert FILE           a certificate file (PEM or DER)\n"
    "  --at TIME             2030-01-01T00:00:00Z (RFC 3339) or seconds since 1970; default now\n"
    "  --purpose P           serverAuth, clientAuth, emailProtection or codeSigning: the chain must\n"
    "                        allow that use (extended key usage, key usage, CA purposes)\n"
    "  --hostname NAME       the certificate must name the host (subjectAltName DNS, else CN)\n"
    "  --ip ADDR             the certificate must name the IPv4 or IPv6 address (subjectAltName IP)\n"
    "Verdicts: valid, expired, not yet valid, revoked (with the CRL's reason), untrusted, broken signature,\n"
    "wrong-purpose, hostname-mismatch, invalid.\n"
    "Exit status 0 only when the verdict is valid.\n",
    0,
    run,
    false};

}  // namespace zefkeydb
