// The module loaded as an application loads it, and databases made by the
// tool for it to show.
#ifndef ZEF_TESTS_PKCS11_PKCS11FIXTURE_H
#define ZEF_TESTS_PKCS11_PKCS11FIXTURE_H

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <p11-kit/pkcs11.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testsupport.h"

namespace zeftest {

using Bytes = std::vector<uint8_t>;

// dlopen of the module and its function list; closed when the object goes.
class Cryptoki {
 public:
  Cryptoki() {
    handle_ = dlopen(ZEF_PKCS11_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw std::runtime_error(dlerror());
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle_, "C_GetFunctionList"));
    if (get == nullptr || get(&f_) != CKR_OK) throw std::runtime_error("no C_GetFunctionList");
  }
  ~Cryptoki() { dlclose(handle_); }
  Cryptoki(const Cryptoki&) = delete;
  Cryptoki& operator=(const Cryptoki&) = delete;
  CK_FUNCTION_LIST* operator->() const { return f_; }
  void* handle() const { return handle_; }

 private:
  void* handle_ = nullptr;
  CK_FUNCTION_LIST* f_ = nullptr;
};

inline std::string tool() { return std::string(ZEF_BIN_DIR) + "/zefkeydb"; }

// Runs a command in dir; throws with its output when it fails.
inline std::string mustRun(const std::string& dir, const std::string& command) {
  std::string out;
  if (runCommand("cd '" + dir + "' && " + command + " </dev/null", &out) != 0) {
    throw std::runtime_error("command failed: " + command + "\n" + out);
  }
  return out;
}

// A database made by the tool: keys of every type the module offers, a
// trusted CA and a server certificate it signed (for localhost).
struct KeyDatabase {
  static constexpr const char* kPassword = "open sesame";
  explicit KeyDatabase(const std::string& dir) : base(dir + "/shop") {
    writeFile(dir + "/pw", kPassword);
    const std::string z = tool() + " ";
    const std::string db = " --db shop --password-file pw ";
    mustRun(dir, z + "create" + db);
    mustRun(dir, z + "self-sign" + db + "--label ec --subject CN=ec.example");
    mustRun(dir, z + "self-sign" + db + "--label rsa --subject CN=rsa.example --key-type rsa:2048");
    mustRun(dir, z + "self-sign" + db + "--label ed --subject CN=ed.example --key-type ed25519");
    mustRun(dir, z + "self-sign" + db + "--label 'shop ca' --subject 'CN=Shop CA' --days 3650 --trusted");
    mustRun(dir, z + "request" + db + "--label web --subject CN=localhost --out web.csr");
    mustRun(dir, z + "sign" + db + "--ca 'shop ca' --request web.csr --out web.pem --days 30");
    mustRun(dir, z + "receive" + db + "--cert web.pem");
    for (const char* label : {"ec", "rsa", "ed", "shop ca", "web"}) {
      const std::string file = dir + "/" + std::string(label == std::string("shop ca") ? "ca" : label) + ".pem";
      mustRun(dir, z + "export" + db + "--label '" + label + "' --out " + file + " --force");
      certificates[label] = file;
    }
  }
  std::string base;
  std::map<std::string, std::string> certificates;  // label -> PEM file
};

// Copies a database's three files to another base.
inline void copyDatabase(const std::string& from, const std::string& to) {
  for (const char* suffix : {".keydb", ".reqdb", ".crldb"}) {
    if (fileExists(from + suffix)) writeFile(to + suffix, readFile(from + suffix));
  }
}

inline X509* loadCertificate(const std::string& pemFile) {
  const std::string der = pemFileToDER(pemFile, "CERTIFICATE");
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

inline std::string hexOf(const Bytes& b) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
  return s;
}

// The environment a client needs to load this build's module: the
// sanitizer runtimes come first in a program that was built without them.
inline std::string clientEnvironment() {
  std::string preload = ZEF_SANITIZER_PRELOAD;
  if (preload.empty()) return "";
  return "env LD_PRELOAD='" + preload + "' ASAN_OPTIONS=detect_leaks=0 ";
}

}  // namespace zeftest

#endif  // ZEF_TESTS_PKCS11_PKCS11FIXTURE_H
