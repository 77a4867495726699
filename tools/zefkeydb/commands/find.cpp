// find: the records with a fingerprint, or that a lookup selects; the command, its options and its help.
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <iostream>
#include <sstream>

#include "changeset.h"
#include "columns.h"
#include "commands.h"
#include "extensions.h"
#include "longwork.h"
#include "passwordinput.h"
#include "pki.h"
#include "records.h"
#include "validation.h"
#include "zef/zefasn.h"
#include "zef/zeferrors.h"
#include "zef/zefexception.h"

namespace zefkeydb {

namespace {

constexpr const char* kSource = "./tools/zefkeydb/commands/find";

const TextOption kSha1{"sha1", "--sha1 HEX            a SHA-1 fingerprint (any case, colons optional)"};
const TextOption kSha256{"sha256", "--sha256 HEX          a SHA-256 fingerprint (any case, colons optional)"};
const TextOption kBy{"by", "--by KIND             the manager's lookup for --cert"};

int run(const Options& o) {
  int modes = (o[kSha1].empty() ? 0 : 1) + (o[kSha256].empty() ? 0 : 1) + (o[kBy].empty() ? 0 : 1);
  if (modes != 1) throw UsageError("'find' needs exactly one of --sha1 HEX, --sha256 HEX and --by KIND --cert FILE");
  std::string wanted;
  if (!o[kSha1].empty() || !o[kSha256].empty()) {
    wanted = normaliseFingerprint(o[kSha1].empty() ? o[kSha256] : o[kSha1]);
    const size_t bytes = o[kSha1].empty() ? 32 : 20;
    if (wanted.size() != bytes * 3 - 1) throw UsageError("not a fingerprint of " + std::to_string(bytes) + " bytes");
  } else {
    static const char* const kKinds[] = {"subject", "public-key", "issuer-serial", "tbs", "signature", "issuer"};
    bool known = false;
    for (const char* k : kKinds) known = known || o[kBy] == k;
    if (!known)
      throw UsageError("--by: '" + o[kBy] +
                       "' is not one of subject, public-key, issuer-serial, tbs, "
                       "signature, issuer");
    require(o[opt::cert], "--cert FILE", o);
  }
  ZEFASNCertificate cert;
  if (!o[kBy].empty()) {
    setContext("read certificate", o[opt::cert]);
    cert = certificateFromFile(o[opt::cert]);
  }
  auto db = openDatabase(o, false);
  ZEFDBManager& m = db->manager();
  setContext("find in", db->keyFile());
  std::vector<RecordView> views;
  if (!wanted.empty()) {
    for (auto& v : viewsOf(m, parseTables(std::nullopt))) {
      if ((o[kSha1].empty() ? v.sha256 : v.sha1) == wanted) views.push_back(std::move(v));
    }
  } else if (o[kBy] == "subject" || o[kBy] == "public-key") {
    std::unique_ptr<ZEFASNKeyRecordContainer> c(
        o[kBy] == "subject" ? m.getKeyByIndex(ZEFDBKeyKind::SubjectName, cert.getSubject())
                            : m.getKeyByIndex(ZEFDBKeyKind::SubjectPublicKeyInfo, cert.getSubjectPublicKeyInfo()));
    for (size_t i = 0; i < c->size(); ++i) views.push_back(viewOf((*c)[i]));
    if (o[kBy] == "public-key" && m.isKeyPairEnabled()) {
      std::unique_ptr<ZEFASNKeyPairRecord> kp(
          m.getKeyPairByIndex(ZEFDBKeyPairKind::SubjectPublicKeyInfo, cert.getSubjectPublicKeyInfo()));
      if (kp) views.push_back(viewOf(*kp));
    }
  } else if (o[kBy] == "issuer") {
    if (m.isCRLEnabled()) {
      std::unique_ptr<ZEFASNCRLRecordContainer> c(m.getCRLByIndex(ZEFDBCRLKind::IssuerName, cert.getIssuer()));
      for (size_t i = 0; i < c->size(); ++i) views.push_back(viewOf((*c)[i]));
    }
  } else {
    std::unique_ptr<ZEFASNKeyRecord> r;
    if (o[kBy] == "issuer-serial") {
      r.reset(m.getKeyByIndex(ZEFDBKeyKind::IssuerAndSerialNumber, ZEFASNUtility::getIssuerAndSerialNumber(cert)));
    } else if (o[kBy] == "tbs") {
      r.reset(m.getKeyByIndex(ZEFDBKeyKind::TBSCertificate, cert.getTBSCertificate()));
    } else {
      r.reset(m.getKeyByIndex(ZEFDBKeyKind::Signature, cert.getSignatureValue()));
    }
    if (r) views.push_back(viewOf(*r));
  }
  if (views.empty()) failNoRecord("no record matches");
  Json records = Json::array();
  std::vector<std::vector<std::string>> rows;
  const int64_t t = now();
  for (const auto& v : views) {
    records.push(toJson(v, t));
    rows.push_back(listRow(v, t));
  }
  if (o[opt::json]) {
    emit(o, Json::object().set("records", std::move(records)), "");
  } else {
    printTable(std::cout, listHeader(), rows);
  }
  return 0;
}

}  // namespace

extern const CommandSpec findCommand{
    "find",
    "find --db BASE (--sha1 HEX | --sha256 HEX | --by subject|public-key|issuer-serial|tbs|signature|issuer "
    "--cert FILE)",
    "the records with a fingerprint, or that a lookup selects",
    {&opt::db, &kSha1, &kSha256, &kBy, &opt::cert},
    "\n  --by subject|public-key|issuer-serial|tbs|signature   keys (public-key: also requests)\n"
    "  --by issuer           CRLs issued by the issuer of --cert\n",
    0,
    run,
    false};

}  // namespace zefkeydb
