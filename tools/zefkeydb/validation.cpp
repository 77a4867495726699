/*
 * Collects from the database the certificates and CRLs that may bear on one certificate, lets
 * OpenSSL build and check the chain, and turns the outcome into a verdict with text and JSON
 * forms. validateCertificate drives it: gather fills a Material, which is loaded into an
 * X509_STORE and an untrusted stack, and verifyCallback records failures in a CallbackState during
 * X509_verify_cert. The verdict comes from those records, not from OpenSSL's return value, because
 * the callback lets some failures pass so that later ones are seen too. Material must stay alive
 * throughout: the callback reads it, and the chain is labelled from it afterwards.
 */
#include "validation.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "options.h"
#include "pki.h"
#include "zef/zeferrors.h"

namespace zefkeydb {

namespace {

constexpr const char* kSource = "./tools/zefkeydb/validation";

// One deleter with three overloads serves the unique_ptr types below. The stack overload also
// frees each certificate in it, so it fits only a stack that owns its elements.
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;
using StoreContextPtr = std::unique_ptr<X509_STORE_CTX, StoreFree>;
using CertStackPtr = std::unique_ptr<STACK_OF(X509), StoreFree>;

// Raw DER as a string, used as a map and set key. The length is passed because DER may hold zero
// bytes.
std::string bytesOf(const ZEFBuffer& b) {
  return std::string(reinterpret_cast<const char*>(b.getData()), b.getLength());
}

// Gives an OpenSSL name in the same form as bytesOf gives a toolkit name, so either can look up
// crlByIssuer; the match is byte for byte. With a null der, i2d_X509_NAME allocates the buffer,
// hence the OPENSSL_free. A failed encoding gives an empty string.
std::string nameDER(const X509_NAME* name) {
  unsigned char* der = nullptr;
  const int len = i2d_X509_NAME(name, &der);
  std::string s = len > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len)) : std::string();
  OPENSSL_free(der);
  return s;
}

struct KnownRecord {
  std::string label;
  bool trusted = false;
};

// What the lookups found for one certificate.
struct Material {
  std::map<std::string, KnownRecord> records;  // certificate DER -> its key record
  std::vector<ZEFBuffer> anchors;
  std::vector<ZEFBuffer> intermediates;
  std::map<std::string, std::string> crlByIssuer;  // issuer name DER -> label of the CRL given to OpenSSL
  // One CRL for each entry of crlByIssuer, since gather looks up an issuer name once.
  std::vector<ZEFBuffer> crls;
};

// Of the CRLs of one issuer: the newest issued at or before the moment,
// else the newest of all (OpenSSL then reports it as not yet valid).
const ZEFASNCRLRecord* bestCRL(const ZEFASNCRLRecordContainer& found, int64_t at) {
  const ZEFASNCRLRecord* best = nullptr;
  bool bestIssuedBefore = false;
  int64_t bestThisUpdate = 0;
  for (size_t i = 0; i < found.size(); ++i) {
    const int64_t thisUpdate = found[i].getCRL().getThisUpdate();
    const bool issuedBefore = thisUpdate <= at;
    // For at = 100 and issue times 50, 120, 90: 50 is taken first, 120 loses because it is later
    // than the moment, and 90 replaces 50. With only 120 and 150, 150 wins. On a tie the earlier
    // record stays.
    if (best == nullptr || (issuedBefore && !bestIssuedBefore) ||
        (issuedBefore == bestIssuedBefore && thisUpdate > bestThisUpdate)) {
      best = &found[i];
      bestIssuedBefore = issuedBefore;
      bestThisUpdate = thisUpdate;
    }
  }
  // Points into found, so it is good only while that container lives; null when the container is
  // empty.
  return best;
}

Material gather(ZEFDBManager& m, const ZEFASNCertificate& cert, int64_t at) {
  Material g;
  const std::string certDER = bytesOf(cert.getEncoded());
  // Starts with the certificate itself, so it is not gathered again as a candidate and counts
  // towards kMaxCertificates: at most 63 others are added.
  std::set<std::string> seen = {certDER};
  std::unique_ptr<ZEFASNKeyRecord> own(m.getKeyByIndex(ZEFDBKeyKind::TBSCertificate, cert.getTBSCertificate()));
  // The lookup is by the TBSCertificate, which leaves out the signature. Comparing the whole
  // encoding keeps a record with the same content but another signature from lending its label or
  // trust to this certificate.
  if (own && own->getCertificate().getEncoded() == cert.getEncoded()) {
    const bool trusted = (own->getFlags() & ZEFASNKeyRecord::Trusted) != 0;
    g.records[certDER] = {own->getLabel().getValue().str(), trusted};
    if (trusted) g.anchors.push_back(cert.getEncoded());
  }

  // Upwards from the certificate: the records named by each issuer name.
  std::vector<ZEFASNCertificate> pending = {cert};
  std::set<std::string> namesLookedUp;
  std::vector<ZEFASNX500Name> issuerNames;
  // Works through a stack of certificates whose issuers are still to be found. The limit is tested
  // here and in the inner loop, because one subject name can bring in many records.
  while (!pending.empty() && seen.size() < kMaxCertificates) {
    const ZEFASNCertificate c = pending.back();
    pending.pop_back();
    const ZEFASNX500Name issuer = c.getIssuer();
    // Each issuer name is looked up once. This ends the walk at a self-signed certificate, whose
    // issuer is its own subject, and in rings of certificates that issued each other.
    if (!namesLookedUp.insert(bytesOf(issuer.getEncoded())).second) continue;
    issuerNames.push_back(issuer);
    std::unique_ptr<ZEFASNKeyRecordContainer> found(m.getKeyByIndex(ZEFDBKeyKind::SubjectName, issuer));
    for (size_t i = 0; found && i < found->size() && seen.size() < kMaxCertificates; ++i) {
      const ZEFASNKeyRecord& r = (*found)[i];
      const ZEFBuffer& der = r.getCertificate().getEncoded();
      if (!seen.insert(bytesOf(der)).second) continue;
      // The flag decides where the certificate goes: anchors enter the store and can end a chain,
      // while intermediates are only offered to OpenSSL as links.
      const bool trusted = (r.getFlags() & ZEFASNKeyRecord::Trusted) != 0;
      g.records[bytesOf(der)] = {r.getLabel().getValue().str(), trusted};
      (trusted ? g.anchors : g.intermediates).push_back(der);
      pending.push_back(r.getCertificate());
    }
  }

  // Runs after the walk because it needs all the issuer names. When the CRL table is not enabled,
  // crls stays empty and validateCertificate leaves revocation checking off.
  if (m.isCRLEnabled()) {
    for (const ZEFASNX500Name& issuer : issuerNames) {
      std::unique_ptr<ZEFASNCRLRecordContainer> found(m.getCRLByIndex(ZEFDBCRLKind::IssuerName, issuer));
      if (!found || found->empty()) continue;
      const ZEFASNCRLRecord* best = bestCRL(*found, at);
      g.crlByIssuer[bytesOf(issuer.getEncoded())] = best->getLabel().getValue().str();
      g.crls.push_back(best->getCRL().getEncoded());
    }
  }
  return g;
}

struct CallbackState {
  const Material* material = nullptr;
  std::vector<ChainProblem> problems;
};

// Failures after which OpenSSL goes on checking, as the openssl command's
// verify does, so that every failure of the chain is seen.
bool continuesAfter(int code) {
  switch (code) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_INVALID_NON_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION:
    case X509_V_ERR_INVALID_PURPOSE:
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return true;
    // Any other failure, a revoked certificate included, is recorded and then ends the
    // verification.
    default:
      return false;
  }
}

int verifyCallback(int ok, X509_STORE_CTX* ctx) {
  // OpenSSL also calls back for steps that passed; these are not recorded.
  if (ok == 1) return 1;
  auto* state = static_cast<CallbackState*>(X509_STORE_CTX_get_app_data(ctx));
  if (state == nullptr) return ok;  // a CRL path of OpenSSL's own
  const int code = X509_STORE_CTX_get_error(ctx);
  X509* current = X509_STORE_CTX_get_current_cert(ctx);
  if (code == X509_V_ERR_UNABLE_TO_GET_CRL && current != nullptr &&
      state->material->crlByIssuer.count(nameDER(X509_get_issuer_name(current))) == 0) {
    return 1;  // its issuer has no CRL in the database: not checked
  }
  // Recorded before the decision to go on, so a failure that is let pass still counts towards the
  // verdict.
  state->problems.push_back({X509_STORE_CTX_get_error_depth(ctx), code, X509_verify_cert_error_string(code)});
  return continuesAfter(code) ? 1 : 0;
}

// Lower is graver.
int gravity(int code) {
  switch (code) {
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
      return 0;
    case X509_V_ERR_CERT_REVOKED:
      return 1;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
    case X509_V_ERR_CERT_CHAIN_TOO_LONG:
      return 2;
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return 3;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return 4;
    case X509_V_ERR_INVALID_PURPOSE:
      return 5;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return 6;
    // Whatever is not listed, such as an outdated CRL or an invalid CA, ranks last and gives
    // "invalid".
    default:
      return 7;
  }
}

const char* verdictOf(int gravity) {
  // Indexed by the result of gravity, so the order and number of entries must match its values 0
  // to 7.
  static const char* const kVerdicts[] = {"broken signature", "revoked",       "untrusted",         "expired",
                                          "not yet valid",    "wrong-purpose", "hostname-mismatch", "invalid"};
  return kVerdicts[gravity];
}

// Code signing has no purpose of its own in OpenSSL 3.0: one is added that
// asks what the others ask, through OpenSSL's decoded extension flags: a CA
// must be a CA, the end certificate must allow codeSigning when it limits
// its extended key usage, and digitalSignature when it limits its key usage.
int checkCodeSigning(const X509_PURPOSE*, const X509* x, int ca) {
  X509* cert = const_cast<X509*>(x);
  // ca is non-zero when the certificate is judged as an issuer. X509_check_ca has several non-zero
  // answers for different kinds of CA; they are reduced to 1.
  if (ca != 0) return X509_check_ca(cert) != 0 ? 1 : 0;
  const uint32_t flags = X509_get_extension_flags(cert);
  // An extension that is absent sets no limit, so the usage bits are tested only when the flag
  // says the extension is there.
  if ((flags & EXFLAG_XKUSAGE) != 0 && (X509_get_extended_key_usage(cert) & XKU_CODE_SIGN) == 0) return 0;
  if ((flags & EXFLAG_KUSAGE) != 0 && (X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE) == 0) return 0;
  return 1;
}

constexpr int kCodeSigningPurpose = 1000;  // an id above OpenSSL's own (1 to 9)

int purposeId(const std::string& purpose) {
  if (purpose == "serverAuth") return X509_PURPOSE_SSL_SERVER;
  if (purpose == "clientAuth") return X509_PURPOSE_SSL_CLIENT;
  if (purpose == "emailProtection") return X509_PURPOSE_SMIME_SIGN;
  if (purpose == "codeSigning") {
    // OpenSSL's purpose table belongs to the whole process, so the purpose is added only when the
    // id is not yet found (a negative index).
    if (X509_PURPOSE_get_by_id(kCodeSigningPurpose) < 0) {
      X509_PURPOSE_add(kCodeSigningPurpose, X509_TRUST_COMPAT, 0, checkCodeSigning, "code signing", "zefcodesign",
                       nullptr);
    }
    return kCodeSigningPurpose;
  }
  // No purpose has id 0, so it can stand for an unknown name.
  return 0;
}

struct ReasonName {
  int code;
  const char* name;
};
// Searched by code, not indexed: 7 is not assigned, so crlReasonName(7) gives "reason 7".
constexpr ReasonName kReasons[] = {{0, "unspecified"},        {1, "keyCompromise"}, {2, "CACompromise"},
                                   {3, "affiliationChanged"}, {4, "superseded"},    {5, "cessationOfOperation"},
                                   {6, "certificateHold"},    {8, "removeFromCRL"}, {9, "privilegeWithdrawn"},
                                   {10, "AACompromise"}};

// The revocation entry of x in the CRLs given to OpenSSL.
void findRevocation(const Material& material, X509* x, Validation& v) {
  const std::string issuer = nameDER(X509_get_issuer_name(x));
  for (const ZEFBuffer& der : material.crls) {
    CRLPtr crl = toX509CRL(der);
    if (nameDER(X509_CRL_get_issuer(crl.get())) != issuer) continue;
    X509_REVOKED* entry = nullptr;
    // Only a result of 1 counts as revoked. OpenSSL returns 2 for an entry whose reason is
    // removeFromCRL, and such an entry is passed over.
    if (X509_CRL_get0_by_serial(crl.get(), &entry, const_cast<ASN1_INTEGER*>(X509_get0_serialNumber(x))) != 1 ||
        entry == nullptr) {
      continue;
    }
    // The entry belongs to crl, so all that is needed from it is read before crl is freed at the
    // end of this pass.
    v.revokedAt = timeOf(X509_REVOKED_get0_revocationDate(entry));
    auto* code = static_cast<ASN1_ENUMERATED*>(X509_REVOKED_get_ext_d2i(entry, NID_crl_reason, nullptr, nullptr));
    // An entry without the reason extension gives a null code, which is treated as 0,
    // "unspecified".
    v.revocationReason = crlReasonName(code != nullptr ? static_cast<int>(ASN1_ENUMERATED_get(code)) : 0);
    ASN1_ENUMERATED_free(code);
    return;
  }
}

// The caller passes its own line so that the exception points to the failed call. OpenSSL's error
// queue is emptied first, so that old entries do not show up in a later operation.
void failIf(bool failed, int line, const char* what) {
  if (failed) {
    ERR_clear_error();
    throw ToolException(kSource, line, zef_err::kCrypto, what);
  }
}

}  // namespace

std::string crlReasonName(int code) {
  for (const ReasonName& r : kReasons) {
    if (r.code == code) return r.name;
  }
  return "reason " + std::to_string(code);
}

// The match is exact, case included. The "reason N" text that crlReasonName makes for unknown
// codes does not convert back.
int crlReasonCode(const std::string& name) {
  for (const ReasonName& r : kReasons) {
    if (name == r.name) return r.code;
  }
  return -1;
}

void checkValidationChecks(const ValidationChecks& checks) {
  if (!checks.purpose.empty() && purposeId(checks.purpose) == 0) {
    throw UsageError("--purpose: '" + checks.purpose +
                     "' is not one of serverAuth, clientAuth, emailProtection, codeSigning");
  }
  if (!checks.hostname.empty() && !checks.ip.empty()) throw UsageError("give --hostname or --ip, not both");
  if (!checks.ip.empty()) {
    // Parsed only to test the syntax; the result is freed and validateCertificate passes the text
    // to OpenSSL again.
    ASN1_OCTET_STRING* ip = a2i_IPADDRESS(checks.ip.c_str());
    ERR_clear_error();
    if (ip == nullptr) throw UsageError("--ip: '" + checks.ip + "' is not an IPv4 or IPv6 address");
    ASN1_OCTET_STRING_free(ip);
  }
}

Validation validateCertificate(ZEFDBManager& m, const ZEFASNCertificate& cert, int64_t at,
                               const ValidationChecks& checks) {
  const Material material = gather(m, cert, at);

  StorePtr store(X509_STORE_new());
  CertStackPtr untrusted(sk_X509_new_null());
  failIf(!store || !untrusted, __LINE__, "out of memory");
  for (const ZEFBuffer& der : material.anchors) {
    // The store takes its own reference, so the temporary certificate can be freed at the end of
    // the statement. The same holds for the CRLs below.
    failIf(X509_STORE_add_cert(store.get(), toX509(der).get()) != 1, __LINE__, "cannot add a trust anchor");
  }
  for (const ZEFBuffer& der : material.crls) {
    failIf(X509_STORE_add_crl(store.get(), toX509CRL(der).get()) != 1, __LINE__, "cannot add a CRL");
  }
  for (const ZEFBuffer& der : material.intermediates) {
    CertPtr x = toX509(der);
    // Unlike the store, the stack takes no reference of its own. Ownership is given up only after
    // the push succeeded, so a failed push still frees x.
    failIf(sk_X509_push(untrusted.get(), x.get()) <= 0, __LINE__, "out of memory");
    (void)x.release();  // the stack owns it now
  }
  CertPtr target = toX509(cert.getEncoded());
  // The context borrows the store, the target and the stack. They are declared before it, so they
  // are destroyed after it.
  StoreContextPtr ctx(X509_STORE_CTX_new());
  failIf(!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), target.get(), untrusted.get()) != 1, __LINE__,
         "cannot set up the verification");
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // Certificate and CRL dates are then judged at this moment instead of the current time.
  X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(at));
  unsigned long flags = X509_V_FLAG_PARTIAL_CHAIN;
  // CRL_CHECK alone covers only the end certificate, and CRL_CHECK_ALL extends it to the whole
  // chain but does nothing without the first. Issuers without a CRL then report a failure that
  // verifyCallback lets pass.
  if (!material.crls.empty()) flags |= X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL;
  X509_VERIFY_PARAM_set_flags(param, flags);
  if (!checks.purpose.empty()) {
    // The purpose and its trust setting, as the openssl command's -purpose sets them.
    const int id = purposeId(checks.purpose);
    failIf(X509_VERIFY_PARAM_set_purpose(param, id) != 1, __LINE__, "cannot set the purpose");
    // X509_PURPOSE_get0 takes a table index, not an id, hence the nested lookup. purposeId has
    // already run, so codeSigning is in the table.
    X509_VERIFY_PARAM_set_trust(param, X509_PURPOSE_get_trust(X509_PURPOSE_get0(X509_PURPOSE_get_by_id(id))));
  }
  if (!checks.hostname.empty()) {
    failIf(X509_VERIFY_PARAM_set1_host(param, checks.hostname.c_str(), checks.hostname.size()) != 1, __LINE__,
           "cannot set the host name");
  }
  if (!checks.ip.empty()) {
    failIf(X509_VERIFY_PARAM_set1_ip_asc(param, checks.ip.c_str()) != 1, __LINE__, "cannot set the address");
  }
  CallbackState state;
  state.material = &material;
  X509_STORE_CTX_set_verify_cb(ctx.get(), verifyCallback);
  X509_STORE_CTX_set_app_data(ctx.get(), &state);

  const int rc = X509_verify_cert(ctx.get());
  // Catches a verification that failed without any recorded problem, which would otherwise be
  // reported as valid.
  if (rc != 1 && state.problems.empty()) {
    const int code = X509_STORE_CTX_get_error(ctx.get());
    state.problems.push_back({X509_STORE_CTX_get_error_depth(ctx.get()), code,
                              code == X509_V_OK ? "verification failed" : X509_verify_cert_error_string(code)});
  }
  ERR_clear_error();

  Validation v;
  v.problems = state.problems;
  v.verdict = "valid";
  v.reason = "ok";
  // Strictly smaller wins, so the first of equally grave failures supplies the reason. For expired
  // (3) followed by wrong-purpose (5), the verdict stays "expired".
  int gravest = 100;  // graver than any
  for (const ChainProblem& p : v.problems) {
    if (gravity(p.code) < gravest) {
      gravest = gravity(p.code);
      v.verdict = verdictOf(gravest);
      v.reason = p.text;
    }
  }

  // get1 adds a reference to each certificate, which CertStackPtr releases. Without a chain, links
  // is 0 and v.chain stays empty.
  CertStackPtr chain(X509_STORE_CTX_get1_chain(ctx.get()));
  const int links = chain ? sk_X509_num(chain.get()) : 0;
  for (int i = 0; i < links; ++i) {
    X509* x = sk_X509_value(chain.get(), i);
    ChainLink link;
    link.depth = i;
    link.subject = nameText(X509_get_subject_name(x));
    link.issuer = nameText(X509_get_issuer_name(x));
    link.notAfter = timeOf(X509_get0_notAfter(x));
    link.der = derOf(x);
    // Found by exact encoding. Only the certificate in hand can be missing here, because all the
    // others came from database records.
    auto known = material.records.find(bytesOf(link.der));
    if (known != material.records.end()) {
      link.label = known->second.label;
      link.trusted = known->second.trusted;
    }
    auto crl = material.crlByIssuer.find(nameDER(X509_get_issuer_name(x)));
    // Tested before the CRL lookup, so a self-signed anchor shows "-" even when there is a CRL
    // under its own name. A trusted end of chain that is not self-signed goes on to the CRL
    // branches.
    if (i == links - 1 && link.trusted && X509_self_signed(x, 0) == 1) {
      link.revocation = "-";
    } else if (crl != material.crlByIssuer.end()) {
      link.revocation = "CRL '" + crl->second + "'";
      for (const ChainProblem& p : v.problems) {
        // The index in the chain is the depth OpenSSL reports, so this picks out the problem of
        // this very link.
        if (p.depth == i && p.code == X509_V_ERR_CERT_REVOKED) {
          // Fills revocationReason and revokedAt in v, so it must run before the reason is added
          // to the text below.
          findRevocation(material, x, v);
          link.revocation += ": revoked";
          if (!v.revocationReason.empty()) link.revocation += " (" + v.revocationReason + ")";
        }
      }
    } else {
      link.revocation = "no CRL in the database";
    }
    v.chain.push_back(std::move(link));
  }
  ERR_clear_error();
  return v;
}

std::string validationText(const Validation& v) {
  std::vector<std::vector<std::string>> rows;
  for (const ChainLink& l : v.chain) {
    rows.push_back({std::to_string(l.depth), l.subject.empty() ? "-" : l.subject,
                    l.label.empty() ? "(not in the database)" : "'" + l.label + "'", l.trusted ? "yes" : "no",
                    formatTime(l.notAfter), l.revocation});
  }
  std::ostringstream out;
  printTable(out, {"DEPTH", "SUBJECT", "RECORD", "TRUSTED", "NOT-AFTER", "REVOCATION"}, rows);
  for (const ChainProblem& p : v.problems) {
    out << "problem at depth " << p.depth << ": " << p.text << " (" << p.code << ")\n";
  }
  out << "verdict: " << v.verdict;
  if (!v.valid()) out << " (" << v.reason << ")";
  // Set only when findRevocation found the entry; crlReasonName never returns an empty name. A
  // result then reads like "verdict: revoked (certificate revoked), reason keyCompromise, revoked
  // on" and the date.
  if (!v.revocationReason.empty()) {
    out << ", reason " << v.revocationReason << ", revoked on " << formatTime(v.revokedAt);
  }
  out << "\n";
  return out.str();
}

Json validationJson(const Validation& v, int64_t at) {
  Json chain = Json::array();
  for (const ChainLink& l : v.chain) {
    Json j = Json::object();
    j.set("depth", l.depth);
    j.set("subject", l.subject);
    j.set("issuer", l.issuer);
    // Absent values become JSON null, not the placeholder words of the text form: an empty label
    // or reason, and a time of 0.
    j.set("label", l.label.empty() ? Json() : Json(l.label));
    j.set("trusted", l.trusted);
    j.set("notAfter", l.notAfter != 0 ? Json(formatTime(l.notAfter)) : Json());
    j.set("revocation", l.revocation);
    chain.push(std::move(j));
  }
  Json problems = Json::array();
  for (const ChainProblem& p : v.problems) {
    problems.push(Json::object().set("depth", p.depth).set("code", p.code).set("text", p.text));
  }
  Json j = Json::object();
  // Validation does not keep the moment of the check, so the caller must pass the same value it
  // gave to validateCertificate.
  j.set("at", formatTime(at));
  j.set("verdict", v.verdict);
  j.set("reason", v.reason);
  j.set("revocationReason", v.revocationReason.empty() ? Json() : Json(v.revocationReason));
  j.set("revokedAt", v.revokedAt != 0 ? Json(formatTime(v.revokedAt)) : Json());
  j.set("chain", std::move(chain));
  j.set("problems", std::move(problems));
  return j;
}

}  // namespace zefkeydb
