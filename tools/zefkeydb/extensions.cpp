/*
 * Keeps OpenSSL extensions in an owning list with one entry per NID, and builds such lists from
 * option text or from defaults. Everything enters through set, which takes ownership: copyFrom and
 * overlay hand it duplicates, and parsed hands it what OpenSSL made of a text. The two addTo
 * methods copy the list into a certificate or a request and leave the set unchanged, so one set
 * can serve several targets.
 */
#include "extensions.h"

#include <openssl/err.h>

namespace zefkeydb {

ExtensionSet::~ExtensionSet() {
  for (X509_EXTENSION* e : items_) X509_EXTENSION_free(e);
}

// The list starts empty and overlay duplicates each item, so the two sets never free the same
// extension.
ExtensionSet::ExtensionSet(const ExtensionSet& other) { overlay(other); }

ExtensionSet& ExtensionSet::operator=(const ExtensionSet& other) {
  // Without this test a self-assignment would free the very items that overlay is about to
  // duplicate.
  if (this != &other) {
    for (X509_EXTENSION* e : items_) X509_EXTENSION_free(e);
    items_.clear();
    overlay(other);
  }
  return *this;
}

// A null pointer is ignored, so a failed duplication adds nothing. A replacement takes the old
// entry's place, which keeps the order of the list. The caller must not free ext afterwards, nor
// pass one the set already holds.
void ExtensionSet::set(X509_EXTENSION* ext) {
  if (ext == nullptr) return;
  const int nid = OBJ_obj2nid(X509_EXTENSION_get_object(ext));
  for (X509_EXTENSION*& e : items_) {
    if (OBJ_obj2nid(X509_EXTENSION_get_object(e)) == nid) {
      X509_EXTENSION_free(e);
      e = ext;
      return;
    }
  }
  items_.push_back(ext);
}

// A null list copies nothing. The list stays the caller's, and when it repeats a wanted type the
// later entry wins through set.
void ExtensionSet::copyFrom(const STACK_OF(X509_EXTENSION) * list, const std::vector<int>& nids) {
  for (int i = 0; list != nullptr && i < sk_X509_EXTENSION_num(list); ++i) {
    X509_EXTENSION* ext = sk_X509_EXTENSION_value(list, i);
    const int nid = OBJ_obj2nid(X509_EXTENSION_get_object(ext));
    for (int wanted : nids) {
      if (nid == wanted) set(X509_EXTENSION_dup(ext));
    }
  }
}

void ExtensionSet::overlay(const ExtensionSet& other) {
  for (X509_EXTENSION* e : other.items_) set(X509_EXTENSION_dup(e));
}

const X509_EXTENSION* ExtensionSet::get(int nid) const {
  for (X509_EXTENSION* e : items_) {
    if (OBJ_obj2nid(X509_EXTENSION_get_object(e)) == nid) return e;
  }
  return nullptr;
}

bool ExtensionSet::has(int nid) const { return get(nid) != nullptr; }

void ExtensionSet::addTo(X509* cert) const {
  for (X509_EXTENSION* e : items_) {
    const int at = X509_get_ext_by_OBJ(cert, X509_EXTENSION_get_object(e), -1);
    // X509_delete_ext hands the removed extension to the caller, so it is freed here. X509_add_ext
    // then appends a copy, and e stays with the set.
    if (at >= 0) X509_EXTENSION_free(X509_delete_ext(cert, at));
    X509_add_ext(cert, e, -1);
  }
}

void ExtensionSet::addTo(X509_REQ* req) const {
  // An empty set leaves the request without an extensionRequest attribute instead of adding an
  // empty one.
  if (items_.empty()) return;
  STACK_OF(X509_EXTENSION)* list = sk_X509_EXTENSION_new_null();
  for (X509_EXTENSION* e : items_) sk_X509_EXTENSION_push(list, e);
  X509_REQ_add_extensions(req, list);
  sk_X509_EXTENSION_free(list);  // the items stay ours
}

const std::vector<int>& carriedExtensionTypes() {
  static const std::vector<int> nids = {NID_subject_alt_name, NID_key_usage, NID_ext_key_usage, NID_basic_constraints};
  return nids;
}

namespace {

X509_EXTENSION* parsed(int nid, const std::string& value, const std::string& option) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // No issuer, subject or configuration is given, so values that refer to one of them cannot be
  // resolved.
  X509V3_set_ctx(&ctx, nullptr, nullptr, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) {
    // The newest error gives the reason; the queue is then cleared so that a later failure does
    // not report this one.
    const unsigned long err = ERR_peek_last_error();
    const char* why = err != 0 ? ERR_reason_error_string(err) : nullptr;
    ERR_clear_error();
    throw UsageError(option + ": cannot use '" + value + "'" + (why != nullptr ? std::string(" (") + why + ")" : ""));
  }
  return ext;
}

std::string basicConstraintsText(bool ca, std::optional<int64_t> pathLen) {
  std::string text = ca ? "critical,CA:TRUE" : "critical,CA:FALSE";
  // For a CA with pathLen 0 the text is "critical,CA:TRUE,pathlen:0". A path length for a non-CA
  // is dropped.
  if (ca && pathLen) text += ",pathlen:" + std::to_string(*pathLen);
  return text;
}

}  // namespace

ExtensionSet extensionsFromOptions(const Options& o) {
  ExtensionSet e;
  if (o[opt::pathLen] && !o[opt::caConstraint]) throw UsageError("--path-len needs --ca-constraint");
  if (!o[opt::san].empty()) e.set(parsed(NID_subject_alt_name, o[opt::san], "--san"));
  if (!o[opt::keyUsage].empty()) e.set(parsed(NID_key_usage, "critical," + o[opt::keyUsage], "--key-usage"));
  if (!o[opt::extKeyUsage].empty()) e.set(parsed(NID_ext_key_usage, o[opt::extKeyUsage], "--ext-key-usage"));
  if (o[opt::caConstraint]) {
    e.set(parsed(NID_basic_constraints, basicConstraintsText(true, o[opt::pathLen]), "--ca-constraint"));
  }
  return e;
}

ExtensionSet defaultExtensions(bool ca, std::optional<int64_t> pathLen, EVP_PKEY* subjectKey) {
  ExtensionSet e;
  e.set(parsed(NID_basic_constraints, basicConstraintsText(ca, pathLen), "basicConstraints"));
  // RSA keys get keyEncipherment because they can encrypt a session key; others only sign. A null
  // subjectKey counts as not RSA.
  const char* usage = ca ? "critical,digitalSignature,keyCertSign,cRLSign"
                         : (subjectKey != nullptr && EVP_PKEY_get_base_id(subjectKey) == EVP_PKEY_RSA
                                ? "critical,digitalSignature,keyEncipherment"
                                : "critical,digitalSignature");
  e.set(parsed(NID_key_usage, usage, "keyUsage"));
  return e;
}

bool isCA(const ExtensionSet& e) {
  const X509_EXTENSION* ext = e.get(NID_basic_constraints);
  if (ext == nullptr) return false;
  // An extension that does not decode gives null and counts as no CA. The decoded structure is
  // ours to free.
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509V3_EXT_d2i(const_cast<X509_EXTENSION*>(ext)));
  const bool ca = bc != nullptr && bc->ca != 0;
  BASIC_CONSTRAINTS_free(bc);
  return ca;
}

}  // namespace zefkeydb
