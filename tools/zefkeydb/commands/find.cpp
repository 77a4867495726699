// find: the records with a fingerprint, or that a lookup selects.
#include <algorithm>
#include <iostream>

#include "commands.h"
#include "pki.h"
#include "records.h"
#include "zef/zefasn.h"

namespace zefkeydb {

namespace {

const TextOption kSha1{"sha1", "--sha1 HEX            a SHA-1 fingerprint (any case, colons optional)"};
const TextOption kSha256{"sha256", "--sha256 HEX          a SHA-256 fingerprint (any case, colons optional)"};
const TextOption kBy{"by", "--by KIND             the manager's lookup for --cert"};

// The manager's lookup a --by name selects: an index of the keys table, or
// (issuer) the CRL table's issuer index; unique indexes hold one record.
struct Lookup {
  bool crls;
  bool unique;
  uint32_t kind;
};

const std::pair<const char*, Lookup> kLookups[] = {
    {"subject", {false, false, static_cast<uint32_t>(ZEFDBKeyKind::SubjectName)}},
    {"public-key", {false, false, static_cast<uint32_t>(ZEFDBKeyKind::SubjectPublicKeyInfo)}},
    {"issuer-serial", {false, true, static_cast<uint32_t>(ZEFDBKeyKind::IssuerAndSerialNumber)}},
    {"tbs", {false, true, static_cast<uint32_t>(ZEFDBKeyKind::TBSCertificate)}},
    {"signature", {false, true, static_cast<uint32_t>(ZEFDBKeyKind::Signature)}},
    {"issuer", {true, false, static_cast<uint32_t>(ZEFDBCRLKind::IssuerName)}},
};

// The lookup of a --by name, the one place names meet the manager's kinds.
std::optional<Lookup> lookupNamed(const std::string& name) {
  for (const auto& l : kLookups) {
    if (name == l.first) return l.second;
  }
  return std::nullopt;
}

int run(Context& c, const Options& o) {
  int modes = (o[kSha1].empty() ? 0 : 1) + (o[kSha256].empty() ? 0 : 1) + (o[kBy].empty() ? 0 : 1);
  if (modes != 1) throw UsageError("'find' needs exactly one of --sha1 HEX, --sha256 HEX and --by KIND --cert FILE");
  std::string wanted;
  if (!o[kSha1].empty() || !o[kSha256].empty()) {
    wanted = normaliseFingerprint(o[kSha1].empty() ? o[kSha256] : o[kSha1]);
    const size_t bytes = o[kSha1].empty() ? 32 : 20;
    if (wanted.size() != bytes * 3 - 1) throw UsageError("not a fingerprint of " + std::to_string(bytes) + " bytes");
  } else {
    if (!lookupNamed(o[kBy])) {
      std::string names;
      for (const auto& l : kLookups) names += std::string(names.empty() ? "" : ", ") + l.first;
      throw UsageError("--by: '" + o[kBy] + "' is not one of " + names);
    }
    require(o[opt::cert], "--cert FILE", o);
  }
  ZEFASNCertificate cert;
  if (!o[kBy].empty()) {
    c.step("read certificate", o[opt::cert]);
    cert = certificateFromFile(o[opt::cert]);
  }
  auto db = openDatabase(c, o, false);
  ZEFDBManager& m = db->manager();
  c.step("find in", db->keyFile());
  std::vector<RecordView> views;
  if (!wanted.empty()) {
    for (auto& v : viewsOf(m, parseTables(std::nullopt))) {
      if ((o[kSha1].empty() ? v.sha256 : v.sha1) == wanted) views.push_back(std::move(v));
    }
  } else if (const Lookup by = *lookupNamed(o[kBy]); by.crls) {
    if (m.isCRLEnabled()) {
      std::unique_ptr<ZEFASNCRLRecordContainer> c(m.getCRLByIndex(MultiIndexKind{by.kind}, cert.getIssuer()));
      for (size_t i = 0; i < c->size(); ++i) views.push_back(viewOf((*c)[i]));
    }
  } else if (!by.unique) {
    const bool subject = MultiIndexKind{by.kind} == ZEFDBKeyKind::SubjectName;
    std::unique_ptr<ZEFASNKeyRecordContainer> c(
        subject ? m.getKeyByIndex(MultiIndexKind{by.kind}, cert.getSubject())
                : m.getKeyByIndex(MultiIndexKind{by.kind}, cert.getSubjectPublicKeyInfo()));
    for (size_t i = 0; i < c->size(); ++i) views.push_back(viewOf((*c)[i]));
    if (!subject && m.isKeyPairEnabled()) {
      // A public key is also a pending request's.
      std::unique_ptr<ZEFASNKeyPairRecord> kp(
          m.getKeyPairByIndex(ZEFDBKeyPairKind::SubjectPublicKeyInfo, cert.getSubjectPublicKeyInfo()));
      if (kp) views.push_back(viewOf(*kp));
    }
  } else {
    const UniqueIndexKind kind{by.kind};
    std::unique_ptr<ZEFASNKeyRecord> r;
    if (kind == ZEFDBKeyKind::IssuerAndSerialNumber) {
      r.reset(m.getKeyByIndex(kind, ZEFASNUtility::getIssuerAndSerialNumber(cert)));
    } else if (kind == ZEFDBKeyKind::TBSCertificate) {
      r.reset(m.getKeyByIndex(kind, cert.getTBSCertificate()));
    } else {
      r.reset(m.getKeyByIndex(kind, cert.getSignatureValue()));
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
    emit(c, o, Json::object().set("records", std::move(records)), "");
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
