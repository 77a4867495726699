// Certificate extensions as zefkeydb's request, self-sign and sign make them.
//
// An ExtensionSet holds at most one extension per type (the last one set
// wins). It is filled in layers: the defaults of the certificate's kind,
// then the extensions copied from a request or from the certificate being
// renewed, then what the command line asks for (--san, --key-usage,
// --ext-key-usage, --ca-constraint, --path-len), which OpenSSL's own
// configuration parser reads (the syntax of openssl's -addext).
#ifndef ZEFKEYDB_EXTENSIONS_H
#define ZEFKEYDB_EXTENSIONS_H

#include <openssl/x509v3.h>

#include <optional>
#include <string>
#include <vector>

#include "options.h"

namespace zefkeydb {

class ExtensionSet {
 public:
  ExtensionSet() = default;
  ~ExtensionSet();
  ExtensionSet(const ExtensionSet& other);
  ExtensionSet& operator=(const ExtensionSet& other);

  // Takes ownership; replaces an extension of the same type.
  void set(X509_EXTENSION* ext);
  // Copies those of the given types (NIDs) that the list holds.
  void copyFrom(const STACK_OF(X509_EXTENSION) * list, const std::vector<int>& nids);
  // The layer on top: each extension of other replaces its type here.
  void overlay(const ExtensionSet& other);
  bool has(int nid) const;
  const X509_EXTENSION* get(int nid) const;
  bool empty() const { return items_.empty(); }

  void addTo(X509* cert) const;
  // As the request's extensionRequest attribute.
  void addTo(X509_REQ* req) const;

 private:
  std::vector<X509_EXTENSION*> items_;
};

// The extension types a request or a renewal carries over.
const std::vector<int>& carriedExtensionTypes();  // subjectAltName, keyUsage, extendedKeyUsage, basicConstraints

// What --san, --key-usage, --ext-key-usage, --ca-constraint and --path-len
// ask for (UsageError naming the option for what OpenSSL cannot parse).
ExtensionSet extensionsFromOptions(const Options& o);

// basicConstraints and keyUsage of an end-entity certificate (keyEncipherment
// too for an RSA key) or of a CA (keyCertSign, cRLSign; pathLen when given).
ExtensionSet defaultExtensions(bool ca, std::optional<int64_t> pathLen, EVP_PKEY* subjectKey);

// True when the extensions make a CA certificate (basicConstraints CA:TRUE).
bool isCA(const ExtensionSet& e);

}  // namespace zefkeydb

#endif  // ZEFKEYDB_EXTENSIONS_H
