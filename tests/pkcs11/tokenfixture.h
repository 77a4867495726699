// A test of the module over the shared database: the configuration names
// it, the module is initialised, and helpers open sessions and find objects.
#ifndef ZEF_TESTS_PKCS11_TOKENFIXTURE_H
#define ZEF_TESTS_PKCS11_TOKENFIXTURE_H

#include <cstring>

#include "pkcs11fixture.h"

namespace zeftest {

// Lets tests drive a PKCS#11 module over a key database that their suite makes once. The suite's
// set-up builds the database or keeps the error text, and each test then writes a configuration,
// initialises the module and works through sessions. Attribute values travel as Attr, which owns
// its bytes, and templateOf turns them into the pointer-and-length array the C calls take, so the
// Attr vector has to outlive that array. The configuration path reaches the module through the
// process environment, which the tear-down of each test clears.
struct Attr {
  CK_ATTRIBUTE_TYPE type;
  Bytes value;
};
// The value is the number's bytes in host order at the full width of CK_ULONG: with an 8-byte
// little-endian type, 1 becomes 01 followed by seven zero bytes.
inline Attr ulongAttr(CK_ATTRIBUTE_TYPE t, CK_ULONG v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  return {t, Bytes(p, p + sizeof v)};
}
inline Attr boolAttr(CK_ATTRIBUTE_TYPE t, bool v) { return {t, Bytes{static_cast<uint8_t>(v ? 1 : 0)}}; }
inline Attr textAttr(CK_ATTRIBUTE_TYPE t, const std::string& s) { return {t, Bytes(s.begin(), s.end())}; }

// Each entry points into attrs, so changing or destroying that vector leaves the array dangling.
// The non-const reference also keeps temporaries out.
inline std::vector<CK_ATTRIBUTE> templateOf(std::vector<Attr>& attrs) {
  std::vector<CK_ATTRIBUTE> t;
  t.reserve(attrs.size());
  for (Attr& a : attrs) t.push_back({a.type, a.value.data(), a.value.size()});
  return t;
}

class TokenTest : public ::testing::Test {
 protected:
  // A database the suite cannot make fails every test (an exception here
  // would only skip them).
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    try {
      db_ = new KeyDatabase(dir_->path());
    } catch (const std::exception& e) {
      setupError_ = new std::string(e.what());
    }
  }
  // db_ goes before the directory it was made in. Derived fixtures share these statics, so a stale
  // setupError_ would fail the next suite's tests.
  static void TearDownTestSuite() {
    delete db_;
    delete dir_;
    delete setupError_;
    db_ = nullptr;
    setupError_ = nullptr;
  }

  void SetUp() override {
    ASSERT_EQ(setupError_, nullptr) << *setupError_;
    writeConfig(db_->base + " shop\n");
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    // Set last, because TearDown runs even after a failed SetUp and may finalise only what was
    // initialised.
    initialized_ = true;
  }
  void TearDown() override {
    if (initialized_) p11->C_Finalize(nullptr);
    unsetenv("ZEFKEYDB_PKCS11_CONF");
    unsetenv("ZEFKEYDB_PKCS11_WAIT");
  }

  void writeConfig(const std::string& text) {
    const std::string path = work_.file("pkcs11.conf");
    writeFile(path, text);
    setenv("ZEFKEYDB_PKCS11_CONF", path.c_str(), 1);
  }
  void reinitialize(CK_C_INITIALIZE_ARGS* args = nullptr) {
    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(p11->C_Initialize(args), CKR_OK);
  }

  CK_SESSION_HANDLE open(bool rw = false, CK_SLOT_ID slot = 0) {
    CK_SESSION_HANDLE s = 0;
    EXPECT_EQ(p11->C_OpenSession(slot, CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0), nullptr, nullptr, &s), CKR_OK);
    return s;
  }
  CK_RV login(CK_SESSION_HANDLE s, const std::string& pin = KeyDatabase::kPassword) {
    return p11->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())), pin.size());
  }
  // Handles arrive at most three at a time until a call fails or gives none: seven matches can
  // come as 3, 3 and 1, then an empty batch.
  std::vector<CK_OBJECT_HANDLE> find(CK_SESSION_HANDLE s, std::vector<Attr> attrs) {
    std::vector<CK_ATTRIBUTE> t = templateOf(attrs);
    EXPECT_EQ(p11->C_FindObjectsInit(s, t.data(), t.size()), CKR_OK);
    std::vector<CK_OBJECT_HANDLE> found;
    CK_OBJECT_HANDLE h[3];
    CK_ULONG n = 0;
    while (p11->C_FindObjects(s, h, 3, &n) == CKR_OK && n > 0) found.insert(found.end(), h, h + n);
    EXPECT_EQ(p11->C_FindObjectsFinal(s), CKR_OK);
    return found;
  }
  CK_OBJECT_HANDLE object(CK_SESSION_HANDLE s, const std::string& label, CK_OBJECT_CLASS cls) {
    std::vector<CK_OBJECT_HANDLE> f = find(s, {textAttr(CKA_LABEL, label), ulongAttr(CKA_CLASS, cls)});
    EXPECT_EQ(f.size(), 1u) << label;
    return f.empty() ? CK_INVALID_HANDLE : f[0];
  }
  // Asks twice: a null pValue yields only the length, then the second call fills a buffer of that
  // size.
  Bytes attribute(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    EXPECT_EQ(p11->C_GetAttributeValue(s, h, &a, 1), CKR_OK) << std::hex << type;
    Bytes v(a.ulValueLen);
    a.pValue = v.data();
    EXPECT_EQ(p11->C_GetAttributeValue(s, h, &a, 1), CKR_OK);
    return v;
  }
  // A value that is not exactly as wide as CK_ULONG gives 0.
  CK_ULONG ulongOf(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
    Bytes v = attribute(s, h, type);
    CK_ULONG u = 0;
    if (v.size() == sizeof u) std::memcpy(&u, v.data(), sizeof u);
    return u;
  }
  bool boolOf(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
    Bytes v = attribute(s, h, type);
    return v.size() == 1 && v[0] != 0;
  }
  Bytes sign(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key, CK_MECHANISM m, const Bytes& data) {
    EXPECT_EQ(p11->C_SignInit(s, &m, key), CKR_OK);
    CK_ULONG n = 0;
    EXPECT_EQ(p11->C_Sign(s, const_cast<uint8_t*>(data.data()), data.size(), nullptr, &n), CKR_OK);
    Bytes sig(n);
    EXPECT_EQ(p11->C_Sign(s, const_cast<uint8_t*>(data.data()), data.size(), sig.data(), &n), CKR_OK);
    // The length from the first call may exceed the signature's, so the n of the second call trims
    // the buffer.
    sig.resize(n);
    return sig;
  }

  static TempDir* dir_;
  static KeyDatabase* db_;
  static std::string* setupError_;
  TempDir work_;
  Cryptoki p11;
  bool initialized_ = false;
};

inline TempDir* TokenTest::dir_ = nullptr;
inline KeyDatabase* TokenTest::db_ = nullptr;
inline std::string* TokenTest::setupError_ = nullptr;

}  // namespace zeftest

#endif  // ZEF_TESTS_PKCS11_TOKENFIXTURE_H
