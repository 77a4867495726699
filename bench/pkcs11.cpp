// The Cryptoki module: a signature through C_SignInit/C_Sign for each key
// type, next to its floor in the same run (the decryption of the record's
// encrypted PKCS #8 and the signature with OpenSSL, which the module does for
// every operation by design, and the signature alone with a clear key);
// login (the reading of every record) and a search by label over a database
// with the machine's CA certificates.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <openssl/evp.h>
#include <p11-kit/pkcs11.h>

#include <cstring>
#include <memory>
#include <string>

#include "benchsupport.h"
#include "zef/zefasn.h"
#include "zef/zefpassword.h"

namespace {

constexpr const char* kPin = "bench password";

// One database, module and logged-in session, set up once through token() and shared by the
// benchmarks that use the module. The constructor's order matters: password file, database,
// configuration, module, session, login.
struct Token {
  zefbench::TempDir dir;
  void* module = nullptr;
  CK_FUNCTION_LIST* f = nullptr;
  CK_SESSION_HANDLE session = 0;
  size_t records = 0;

  Token() {
    const std::string d = dir.path();
    auto run = [&](const std::string& args) {
      const std::string cmd = "cd '" + d + "' && " ZEF_TOOL " " + args + " --db shop --password-file pw >/dev/null";
      if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
    };
    // Output is buffered, so an error may show only at fclose; both results are checked, and
    // fclose is called first so that the file is closed in either case.
    auto write = [&](const std::string& name, const std::string& text) {
      const std::string path = d + "/" + name;
      std::FILE* f = std::fopen(path.c_str(), "w");
      if (f == nullptr) throw std::runtime_error("cannot create " + path);
      const bool written = std::fputs(text.c_str(), f) != EOF;
      if (std::fclose(f) != 0 || !written) throw std::runtime_error("cannot write " + path);
    };
    write("pw", kPin);
    run("create");
    // These labels are the ones kCases and BM_FindByLabel search for.
    run("self-sign --label ec --subject CN=ec");
    run("self-sign --label rsa --subject CN=rsa --key-type rsa:2048");
    run("self-sign --label ed --subject CN=ed --key-type ed25519");
    run("add --bundle /etc/ssl/certs/ca-certificates.crt --trusted");
    write("pkcs11.conf", d + "/shop\n");
    // Set before the module is loaded and initialised, so that it is there whichever of the two
    // steps reads it.
    setenv("ZEFKEYDB_PKCS11_CONF", (d + "/pkcs11.conf").c_str(), 1);
    module = dlopen(ZEF_PKCS11_MODULE, RTLD_NOW);
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
    get(&f);
    f->C_Initialize(nullptr);
    // PKCS #11 requires the serial flag; without the read-write flag the session is read only.
    f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    login();
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof cls};
    f->C_FindObjectsInit(session, &t, 1);
    // The search returns at most 512 handles, so the "records" counter counts certificate objects
    // up to that number.
    CK_OBJECT_HANDLE h[512];
    CK_ULONG n = 0;
    f->C_FindObjects(session, h, 512, &n);
    f->C_FindObjectsFinal(session);
    records = n;
  }
  void login() {
    f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(kPin)), std::strlen(kPin));
  }
  CK_OBJECT_HANDLE key(const char* label) {
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    // The class is needed beside the label, since a certificate may carry the same label as its
    // key.
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, const_cast<char*>(label), std::strlen(label)}};
    f->C_FindObjectsInit(session, t, 2);
    // Stays 0, which is PKCS #11's invalid handle, when nothing matches.
    CK_OBJECT_HANDLE h = 0;
    CK_ULONG n = 0;
    f->C_FindObjects(session, &h, 1, &n);
    // A session has room for one active search, so it must be ended before the next can start.
    f->C_FindObjectsFinal(session);
    return h;
  }
};

Token& token() {
  static Token t;
  return t;
}

struct KeyCase {
  const char* label;
  CK_MECHANISM_TYPE mechanism;
  const char* keyType;  // for the floor
  const EVP_MD* (*md)();
};
// The benchmark argument is an index into this table, so equal arguments compare the same key type
// in all three signing benchmarks. Ed25519 has no digest because it hashes within the signature
// scheme.
const KeyCase kCases[] = {
    {"ec", CKM_ECDSA_SHA256, "EC", EVP_sha256},
    {"rsa", CKM_SHA256_RSA_PKCS, "RSA", EVP_sha256},
    {"ed", CKM_EDDSA, "ED25519", nullptr},
};
const unsigned char kData[64] = {1};

void BM_ModuleSign(benchmark::State& state) {
  const KeyCase& c = kCases[state.range(0)];
  Token& t = token();
  const CK_OBJECT_HANDLE key = t.key(c.label);
  CK_MECHANISM m{c.mechanism, nullptr, 0};
  unsigned char sig[512];
  for (auto _ : state) {
    // C_Sign overwrites the length with the signature's size, so it is reset each time. C_Sign
    // also ends the operation, hence a new C_SignInit for every signature.
    CK_ULONG n = sizeof sig;
    if (t.f->C_SignInit(t.session, &m, key) != CKR_OK ||
        t.f->C_Sign(t.session, const_cast<unsigned char*>(kData), sizeof kData, sig, &n) != CKR_OK) {
      state.SkipWithError("C_Sign failed");
      break;
    }
  }
  state.SetLabel(c.label);
}

EVP_PKEY* newKey(const char* type) {
  // The size is read as a variadic argument of type size_t, so a plain int would not do.
  if (std::strcmp(type, "RSA") == 0) return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
  if (std::strcmp(type, "EC") == 0) return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  return EVP_PKEY_Q_keygen(nullptr, nullptr, type);
}

void signOnce(EVP_PKEY* key, const KeyCase& c) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[512];
  size_t n = sizeof sig;
  EVP_DigestSignInit(ctx, nullptr, c.md != nullptr ? c.md() : nullptr, nullptr, key);
  // The one-shot call serves all three types; Ed25519 cannot be signed in OpenSSL by separate
  // update and final calls.
  EVP_DigestSign(ctx, sig, &n, kData, sizeof kData);
  EVP_MD_CTX_free(ctx);
}

// The floor with the key as the database keeps it: PKCS #8 decryption
// (PBKDF2-HMAC-SHA256, AES-256-CBC), the key decoded, one signature.
void BM_FloorDecryptAndSign(benchmark::State& state) {
  const KeyCase& c = kCases[state.range(0)];
  EVP_PKEY* key = newKey(c.keyType);
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  unsigned char* der = nullptr;
  const int len = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  const ZEFPasswordEncryptor pw{ZEFString(kPin)};
  // Encrypted once outside the loop; the clear key is then freed, so each iteration has to start
  // from the encrypted form.
  const ZEFASNEncryptedPrivateKeyInfo encrypted = ZEFASNEncryptedPrivateKeyInfo::encrypt(ZEFBuffer(der, len), pw);
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  EVP_PKEY_free(key);
  for (auto _ : state) {
    const ZEFBuffer clear = encrypted.decrypt(pw);
    // Points into clear, which must live until the decoding is done; d2i moves this pointer and
    // not the buffer's own.
    const unsigned char* p = clear.getData();
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(clear.getLength()));
    EVP_PKEY* k = EVP_PKCS82PKEY(info);
    PKCS8_PRIV_KEY_INFO_free(info);
    signOnce(k, c);
    EVP_PKEY_free(k);
  }
  state.SetLabel(c.label);
}

void BM_FloorSignOnly(benchmark::State& state) {
  const KeyCase& c = kCases[state.range(0)];
  EVP_PKEY* key = newKey(c.keyType);
  for (auto _ : state) signOnce(key, c);
  EVP_PKEY_free(key);
  state.SetLabel(c.label);
}

// Login reads every record of the key table and builds its objects.
void BM_Login(benchmark::State& state) {
  Token& t = token();
  for (auto _ : state) {
    // token() has already logged in, and a second login without a logout would be refused. The
    // logout is therefore part of the time, and the loop leaves the session logged in for later
    // benchmarks.
    t.f->C_Logout(t.session);
    t.login();
  }
  state.counters["records"] = static_cast<double>(t.records);
}

void BM_FindByLabel(benchmark::State& state) {
  Token& t = token();
  // Times the whole search, from C_FindObjectsInit to C_FindObjectsFinal, with the class and the
  // label as the template.
  for (auto _ : state) benchmark::DoNotOptimize(t.key("rsa"));
  state.counters["records"] = static_cast<double>(t.records);
}

// The range 0 to 2 covers the entries of kCases and must grow with them.
BENCHMARK(BM_ModuleSign)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorDecryptAndSign)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorSignOnly)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Login)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindByLabel)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
