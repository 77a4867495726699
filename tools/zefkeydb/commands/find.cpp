// find: the records with a fingerprint, or that a lookup selects.
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "pki.h"
#include "records.h"
#include "zef/zefasn.h"
#include "zef/zefdbmanager.h"

namespace zefkeydb {

namespace {

// Selects records either by comparing fingerprint text or by running the manager's index lookups
// for a certificate. The fingerprint way takes views of the records and compares them one by one.
// The other way goes through the lookup table, where one name can stand for several lookups, and
// hands each the part of the certificate it is keyed by. Both end in the same list of views, which
// is printed as JSON or as a table.
const TextOption kSha1{"sha1", "--sha1 HEX            a SHA-1 fingerprint (any case, colons optional)"};
const TextOption kSha256{"sha256", "--sha256 HEX          a SHA-256 fingerprint (any case, colons optional)"};
const TextOption kBy{"by", "--by KIND             the manager's lookup for --cert"};

// The --by names are the manager's lookups by name (ZEFDBLookup::kByName):
// one name may stand for lookups in several tables, run in the table's order.
bool isLookupName(const std::string& name) {
  for (const ZEFDBLookup::ByName& l : ZEFDBLookup::kByName) {
    if (name == l.name) return true;
  }
  return false;
}

std::string lookupNames() {
  std::string names;
  for (size_t i = 0; i < std::size(ZEFDBLookup::kByName); ++i) {
    const char* name = ZEFDBLookup::kByName[i].name;
    bool seen = false;
    // A name that stands for several lookups is listed once, at its first place, by comparing each
    // entry with those before it. The std::string makes this a comparison of text, not of
    // pointers.
    for (size_t k = 0; k < i; ++k) seen = seen || std::string(ZEFDBLookup::kByName[k].name) == name;
    if (!seen) names += std::string(names.empty() ? "" : ", ") + name;
  }
  return names;
}

// Calls f with the part of the certificate a lookup takes.
template <class F>
void withPart(const ZEFASNCertificate& cert, ZEFDBLookup::From from, F&& f) {
  using From = ZEFDBLookup::From;
  // The cases hand f parts of different types, so f has to accept them all; findBy's lambda does
  // so through ZEFASNObject.
  switch (from) {
    case From::Subject:
      return f(cert.getSubject());
    case From::SubjectPublicKeyInfo:
      return f(cert.getSubjectPublicKeyInfo());
    case From::IssuerAndSerialNumber:
      return f(ZEFASNUtility::getIssuerAndSerialNumber(cert));
    case From::TBSCertificate:
      return f(cert.getTBSCertificate());
    case From::SignatureValue:
      return f(cert.getSignatureValue());
    case From::Issuer:
      return f(cert.getIssuer());
  }
}

// Takes ownership of the found record, which is deleted on return; a null pointer adds nothing.
template <class R>
void addOne(std::vector<RecordView>& views, R* found) {
  std::unique_ptr<R> r(found);
  if (r) views.push_back(viewOf(*r));
}

// Takes ownership of the whole collection and frees it on return, so the views are what remains of
// it.
template <class C>
void addAll(std::vector<RecordView>& views, C* found) {
  std::unique_ptr<C> c(found);
  for (size_t i = 0; i < c->size(); ++i) views.push_back(viewOf((*c)[i]));
}

// The records every lookup of the name finds for the certificate; a table
// that is not enabled is passed over (the key table always is).
std::vector<RecordView> findBy(ZEFDBManager& m, const std::string& name, const ZEFASNCertificate& cert) {
  using Table = ZEFDBLookup::Table;
  std::vector<RecordView> views;
  for (const ZEFDBLookup::ByName& l : ZEFDBLookup::kByName) {
    if (name != l.name) continue;
    if ((l.table == Table::KeyPair && !m.isKeyPairEnabled()) || (l.table == Table::CRL && !m.isCRLEnabled())) {
      continue;
    }
    // The same kind value is wrapped in both types, since the type picks the manager's overload.
    // l.unique then decides which is used: one record at most, or a collection.
    const UniqueIndexKind unique{l.kind};
    const MultiIndexKind multi{l.kind};
    withPart(cert, l.from, [&](const ZEFASNObject& key) {
      switch (l.table) {
        case Table::Key:
          return l.unique ? addOne(views, m.getKeyByIndex(unique, key)) : addAll(views, m.getKeyByIndex(multi, key));
        case Table::KeyPair:
          return l.unique ? addOne(views, m.getKeyPairByIndex(unique, key))
                          : addAll(views, m.getKeyPairByIndex(multi, key));
        case Table::CRL:
          return l.unique ? addOne(views, m.getCRLByIndex(unique, key)) : addAll(views, m.getCRLByIndex(multi, key));
      }
    });
  }
  return views;
}

int run(Context& c, const Options& o) {
  // Counts the selections given. 0 or more than 1 is refused, so further down an empty --sha1 and
  // --sha256 together mean --by.
  int modes = (o[kSha1].empty() ? 0 : 1) + (o[kSha256].empty() ? 0 : 1) + (o[kBy].empty() ? 0 : 1);
  if (modes != 1) throw UsageError("'find' needs exactly one of --sha1 HEX, --sha256 HEX and --by KIND --cert FILE");
  std::string wanted;
  if (!o[kSha1].empty() || !o[kSha256].empty()) {
    wanted = normaliseFingerprint(o[kSha1].empty() ? o[kSha256] : o[kSha1]);
    const size_t bytes = o[kSha1].empty() ? 32 : 20;
    // The normal form has two digits for each byte and one separator between bytes: 20 bytes give
    // 59 characters, 32 bytes give 95.
    if (wanted.size() != bytes * 3 - 1) throw UsageError("not a fingerprint of " + std::to_string(bytes) + " bytes");
  } else {
    if (!isLookupName(o[kBy])) throw UsageError("--by: '" + o[kBy] + "' is not one of " + lookupNames());
    require(o[opt::cert], "--cert FILE", o);
  }
  ZEFASNCertificate cert;
  if (!o[kBy].empty()) {
    c.step("read certificate", o[opt::cert]);
    // Read before the database is opened, so an unreadable certificate file fails without touching
    // the database.
    cert = certificateFromFile(o[opt::cert]);
  }
  auto db = openDatabase(c, o, false);
  ZEFDBManager& m = db->manager();
  c.step("find in", db->keyFile());
  std::vector<RecordView> views;
  // wanted is empty only in --by mode, because a fingerprint has passed the length check above.
  if (!wanted.empty()) {
    for (auto& v : viewsOf(m, parseTables(std::nullopt))) {
      if ((o[kSha1].empty() ? v.sha256 : v.sha1) == wanted) views.push_back(std::move(v));
    }
  } else {
    views = findBy(m, o[kBy], cert);
  }
  if (views.empty()) failNoRecord("no record matches");
  Json records = Json::array();
  std::vector<std::vector<std::string>> rows;
  // One time is taken for all the rows, so they are judged at the same moment.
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

extern const CommandDecl findCommand{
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
