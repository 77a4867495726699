// Slots from the configuration, login, and the objects a database shows.
#include <sys/stat.h>

#include "tokenfixture.h"

namespace zeftest {
namespace {

// Token fields have a fixed width, are filled with blanks and have no terminating zero, so the
// size must be passed in.
std::string padded(const CK_UTF8CHAR* field, size_t size) {
  return std::string(reinterpret_cast<const char*>(field), size);
}

TEST_F(TokenTest, ConfigurationLinesBecomeSlots) {
  const std::string longLabel = std::string(31, 'x') + "\xC3\xA9";  // 33 bytes: the 2-byte character does not fit
  mkdir(work_.file("sub").c_str(), 0700);
  copyDatabase(db_->base, work_.file("sub/rel"));
  // Four slots in the order of their lines: a base alone, a base with a label whose inner blanks
  // count and whose comment does not, a relative base with a tab before its label, and a base
  // without files. Blank and comment lines take no slot number.
  writeConfig("# databases\n\n" + db_->base + "\n" + db_->base + "   Shop  keys   # the shop\n" + "sub/rel\t" +
              longLabel + "\n" + work_.file("missing") + " gone\n");
  reinitialize();

  struct Case {
    const char* label;
    bool present;
  };
  // Indexed by slot number, so the order must follow the configuration above. The null label marks
  // the slot whose long label is checked separately.
  const Case cases[] = {{"shop", true}, {"Shop  keys", true}, {nullptr, true}, {"gone", false}};
  CK_ULONG n = 0;
  ASSERT_EQ(p11->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
  ASSERT_EQ(n, 4u);
  // With CK_TRUE only slots with a token count, so the missing database drops out: 3 of 4.
  ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 3u);
  for (CK_SLOT_ID slot = 0; slot < 4; ++slot) {
    const Case& c = cases[slot];
    CK_SLOT_INFO si;
    ASSERT_EQ(p11->C_GetSlotInfo(slot, &si), CKR_OK);
    EXPECT_EQ((si.flags & CKF_TOKEN_PRESENT) != 0, c.present) << slot;
    CK_TOKEN_INFO ti;
    if (!c.present) {
      EXPECT_EQ(p11->C_GetTokenInfo(slot, &ti), CKR_TOKEN_NOT_PRESENT);
      continue;
    }
    ASSERT_EQ(p11->C_GetTokenInfo(slot, &ti), CKR_OK);
    const std::string label = padded(ti.label, sizeof ti.label);
    if (c.label != nullptr) {
      // The label is filled up to 32 bytes: "shop" is followed by 28 blanks.
      EXPECT_EQ(label, std::string(c.label) + std::string(32 - std::strlen(c.label), ' '));
    } else {
      // The first byte of the last character would still fit as byte 32, but half a character is
      // not valid UTF-8, so a blank stands there.
      EXPECT_EQ(label, std::string(31, 'x') + " ");
    }
  }
  // The relative base was found beside the configuration file.
  CK_SESSION_HANDLE s = open(false, 2);
  // Logging in needs the database's contents, so it shows that the files under sub were really
  // opened.
  EXPECT_EQ(login(s), CKR_OK);
}

// A configuration file that does not exist is no error: the module starts and offers an empty slot
// list.
TEST_F(TokenTest, MissingConfigurationMeansNoSlots) {
  setenv("ZEFKEYDB_PKCS11_CONF", work_.file("none.conf").c_str(), 1);
  reinitialize();
  // Starts at a value other than zero, so that the zero below has to come from the module.
  CK_ULONG n = 9;
  ASSERT_EQ(p11->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 0u);
  CK_INFO info;
  ASSERT_EQ(p11->C_GetInfo(&info), CKR_OK);
  EXPECT_EQ(info.cryptokiVersion.major, 2);
  EXPECT_EQ(info.cryptokiVersion.minor, 40);
}

TEST_F(TokenTest, TheUserPinIsTheDatabasePassword) {
  CK_TOKEN_INFO ti;
  ASSERT_EQ(p11->C_GetTokenInfo(0, &ti), CKR_OK);
  const CK_FLAGS want = CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
  EXPECT_EQ(ti.flags & want, want);
  EXPECT_EQ(ti.flags & CKF_WRITE_PROTECTED, 0u);

  CK_SESSION_HANDLE s = open();
  // A database with a password of its own shows nothing before login.
  EXPECT_TRUE(find(s, {}).empty());

  // The contents and the file time are noted before the wrong PINs, to show that a failed login
  // does not write to the database.
  const std::string before = readFile(db_->base + ".keydb");
  struct stat st1 {};
  stat((db_->base + ".keydb").c_str(), &st1);
  // Near misses: one letter in the other case, nothing at all, and a blank at the end. The last
  // shows that the PIN is not trimmed before it is compared.
  for (const char* wrong : {"open sesamE", "", "open sesame "}) {
    EXPECT_EQ(login(s, wrong), CKR_PIN_INCORRECT) << '"' << wrong << '"';
  }
  struct stat st2 {};
  stat((db_->base + ".keydb").c_str(), &st2);
  EXPECT_EQ(readFile(db_->base + ".keydb"), before);
  // The time would give away a rewrite with the same bytes, which comparing the contents cannot
  // show.
  EXPECT_EQ(st1.st_mtim.tv_nsec, st2.st_mtim.tv_nsec);

  ASSERT_EQ(login(s), CKR_OK);
  EXPECT_EQ(login(s), CKR_USER_ALREADY_LOGGED_IN);
  CK_SESSION_INFO info;
  ASSERT_EQ(p11->C_GetSessionInfo(s, &info), CKR_OK);
  // The session was opened read-only, so login moves it to the read-only user state.
  EXPECT_EQ(info.state, CKS_RO_USER_FUNCTIONS);
  // 5 certificates, each with its private and public key, and the CA's.
  EXPECT_EQ(find(s, {}).size(), 15u);
  // Logout must hide the objects again on a session that stays open.
  ASSERT_EQ(p11->C_Logout(s), CKR_OK);
  EXPECT_TRUE(find(s, {}).empty());
}

TEST_F(TokenTest, AnUnreadableDatabaseFailsItsCallsAndNothingElse) {
  const std::string image = readFile(db_->base + ".keydb");
  // Before login a damaged database that is not the built-in password's
  // cannot be told from one with another password: it shows nothing.
  struct Case {
    const char* what;
    std::string bytes;
    CK_RV beforeLogin;
  };
  // The first file is not recognised at all and fails even a search before login. The other two
  // still begin like a database; the last keeps its length and has only the lowest bit of one byte
  // flipped, 100 bytes from the end.
  const Case cases[] = {
      {"not a database", std::string(300, 'x'), CKR_FUNCTION_FAILED},
      {"cut short", image.substr(0, image.size() / 2), CKR_OK},
      {"a byte changed",
       image.substr(0, image.size() - 100) + char(image[image.size() - 100] ^ 1) + image.substr(image.size() - 99),
       CKR_OK},
  };
  // The good database comes first and takes slot 0, so bad file i is in slot i + 1; the loop below
  // therefore reads cases[slot - 1].
  std::string conf = db_->base + "\n";
  for (size_t i = 0; i < 3; ++i) {
    copyDatabase(db_->base, work_.file("bad" + std::to_string(i)));
    // Only the key database is replaced; the files copied beside it stay as they were.
    writeFile(work_.file("bad" + std::to_string(i) + ".keydb"), cases[i].bytes);
    conf += work_.file("bad" + std::to_string(i)) + "\n";
  }
  writeConfig(conf);
  reinitialize();
  for (CK_SLOT_ID slot = 1; slot <= 3; ++slot) {
    SCOPED_TRACE(cases[slot - 1].what);
    CK_SESSION_HANDLE s = open(false, slot);
    CK_ATTRIBUTE none{};
    EXPECT_EQ(p11->C_FindObjectsInit(s, &none, 0), cases[slot - 1].beforeLogin);
    CK_OBJECT_HANDLE h;
    CK_ULONG n = 1;
    // If C_FindObjectsInit failed, no search is open, so there is nothing to fetch or finish.
    if (cases[slot - 1].beforeLogin == CKR_OK) {
      EXPECT_EQ(p11->C_FindObjects(s, &h, 1, &n), CKR_OK);
      EXPECT_EQ(n, 0u);
      EXPECT_EQ(p11->C_FindObjectsFinal(s), CKR_OK);
    }
    // The password is the right one, so the answer must name a failure and not a wrong PIN.
    EXPECT_EQ(login(s), CKR_FUNCTION_FAILED);
  }
  CK_SESSION_HANDLE good = open(false, 0);
  // The damaged neighbours must not keep the good slot from working.
  EXPECT_EQ(login(good), CKR_OK);
}

TEST_F(TokenTest, ABuiltInPasswordDatabaseShowsItsPublicObjectsBeforeLogin) {
  mustRun(work_.path(), tool() + " create --db open --no-password");
  mustRun(work_.path(), tool() + " self-sign --db open --no-password --label pub --subject CN=pub");
  writeConfig(work_.file("open") + "\n");
  reinitialize();
  CK_SESSION_HANDLE s = open();
  std::vector<CK_OBJECT_HANDLE> before = find(s, {});
  // The certificate and its public key; the private key is the third object and stays hidden until
  // login.
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(find(s, {ulongAttr(CKA_CLASS, CKO_PRIVATE_KEY)}).size(), 0u);
  // The empty PIN stands for the built-in password.
  ASSERT_EQ(login(s, ""), CKR_OK);
  std::vector<CK_OBJECT_HANDLE> keys = find(s, {ulongAttr(CKA_CLASS, CKO_PRIVATE_KEY)});
  ASSERT_EQ(keys.size(), 1u);
  // A raw r || s signature of a 256-bit key is 64 bytes long.
  EXPECT_EQ(sign(s, keys[0], {CKM_ECDSA_SHA256, nullptr, 0}, Bytes{1, 2, 3}).size(), 64u);
}

TEST_F(TokenTest, ObjectsCarryTheRecordsAttributes) {
  CK_SESSION_HANDLE s = open();
  ASSERT_EQ(login(s), CKR_OK);
  for (const auto& entry : db_->certificates) {
    SCOPED_TRACE(entry.first);
    std::unique_ptr<X509, decltype(&X509_free)> cert(loadCertificate(entry.second), X509_free);
    ASSERT_TRUE(cert);
    const CK_OBJECT_HANDLE c = object(s, entry.first, CKO_CERTIFICATE);
    const std::string der = pemFileToDER(entry.second, "CERTIFICATE");
    // The certificate must come back byte for byte as the tool exported it.
    EXPECT_EQ(attribute(s, c, CKA_VALUE), Bytes(der.begin(), der.end()));
    // The tool writes RFC 5280 method-1 key identifiers: CKA_ID is the same SHA-1.
    const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(cert.get());
    ASSERT_NE(ski, nullptr);
    const Bytes id(ski->data, ski->data + ski->length);
    EXPECT_EQ(attribute(s, c, CKA_ID), id);
    const bool ca = entry.first == "shop ca";
    EXPECT_EQ(boolOf(s, c, CKA_TRUSTED), ca);
    // The standard's categories: 2 is an authority, 1 a certificate of the token's user.
    EXPECT_EQ(ulongOf(s, c, CKA_CERTIFICATE_CATEGORY), ca ? 2u : 1u);
    EXPECT_EQ(ulongOf(s, c, CKA_CERTIFICATE_TYPE), CKC_X_509);
    unsigned char* p = nullptr;
    int len = i2d_X509_NAME(X509_get_subject_name(cert.get()), &p);
    EXPECT_EQ(attribute(s, c, CKA_SUBJECT), Bytes(p, p + len));
    OPENSSL_free(p);
    // i2d moves or allocates depending on p. Without this reset the next call would write into the
    // buffer just freed.
    p = nullptr;
    // CKA_SERIAL_NUMBER is the whole DER INTEGER with its tag and length, not the bare number.
    len = i2d_ASN1_INTEGER(X509_get0_serialNumber(cert.get()), &p);
    EXPECT_EQ(attribute(s, c, CKA_SERIAL_NUMBER), Bytes(p, p + len));
    OPENSSL_free(p);

    const CK_OBJECT_HANDLE k = object(s, entry.first, CKO_PRIVATE_KEY);
    EXPECT_EQ(attribute(s, k, CKA_ID), id);
    EXPECT_TRUE(boolOf(s, k, CKA_SENSITIVE));
    EXPECT_FALSE(boolOf(s, k, CKA_EXTRACTABLE));
    EXPECT_FALSE(boolOf(s, k, CKA_ALWAYS_AUTHENTICATE));
    EXPECT_TRUE(boolOf(s, k, CKA_PRIVATE));
    const CK_OBJECT_HANDLE pub = object(s, entry.first, CKO_PUBLIC_KEY);
    EXPECT_EQ(attribute(s, pub, CKA_ID), id);
    EXPECT_EQ(ulongOf(s, pub, CKA_KEY_TYPE), ulongOf(s, k, CKA_KEY_TYPE));
    // The public half is the certificate's key, in both objects.
    p = nullptr;
    len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &p);
    EXPECT_EQ(attribute(s, pub, CKA_PUBLIC_KEY_INFO), Bytes(p, p + len));
    EXPECT_EQ(attribute(s, k, CKA_PUBLIC_KEY_INFO), Bytes(p, p + len));
    OPENSSL_free(p);
    for (CK_ATTRIBUTE_TYPE secret : {CKA_VALUE, CKA_PRIVATE_EXPONENT, CKA_PRIME_1}) {
      // The null buffer asks only for the length, and even that must be withheld. The same answer
      // is required for all key types, including those that have no such component.
      CK_ATTRIBUTE a{secret, nullptr, 0};
      EXPECT_EQ(p11->C_GetAttributeValue(s, k, &a, 1), CKR_ATTRIBUTE_SENSITIVE);
      EXPECT_EQ(a.ulValueLen, CK_UNAVAILABLE_INFORMATION);
    }
  }
  const CK_OBJECT_HANDLE rsa = object(s, "rsa", CKO_PUBLIC_KEY);
  std::unique_ptr<X509, decltype(&X509_free)> cert(loadCertificate(db_->certificates["rsa"]), X509_free);
  BIGNUM* n = nullptr;
  // OpenSSL allocates the number when n is null, so it is freed here once the bytes are copied.
  ASSERT_EQ(EVP_PKEY_get_bn_param(X509_get0_pubkey(cert.get()), "n", &n), 1);
  // The modulus is an unsigned big-endian number without leading zeros, which is the form
  // BN_bn2bin writes.
  Bytes modulus(BN_num_bytes(n));
  BN_bn2bin(n, modulus.data());
  BN_free(n);
  EXPECT_EQ(attribute(s, rsa, CKA_MODULUS), modulus);
  // The Ed25519 key: its curve by OID 1.3.101.112.
  EXPECT_EQ(attribute(s, object(s, "ed", CKO_PUBLIC_KEY), CKA_EC_PARAMS), (Bytes{0x06, 0x03, 0x2B, 0x65, 0x70}));
}

TEST_F(TokenTest, GetAttributeValueReportsEachAttribute) {
  CK_SESSION_HANDLE s = open();
  ASSERT_EQ(login(s), CKR_OK);
  const CK_OBJECT_HANDLE c = object(s, "ec", CKO_CERTIFICATE);
  uint8_t small[2];
  CK_ULONG cls = 0;
  // One attribute that fits, one whose buffer is too small and one that certificates do not have.
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_VALUE, small, sizeof small}, {CKA_MODULUS, nullptr, 0}};
  EXPECT_EQ(p11->C_GetAttributeValue(s, c, t, 3), CKR_BUFFER_TOO_SMALL);
  // The failures further on in the template do not keep the first value from being filled in.
  EXPECT_EQ(cls, CKO_CERTIFICATE);
  EXPECT_EQ(t[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(t[2].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  // Asked for alone, the absent attribute decides the return code, which the small buffer did
  // above.
  CK_ATTRIBUTE missing{CKA_MODULUS, nullptr, 0};
  EXPECT_EQ(p11->C_GetAttributeValue(s, c, &missing, 1), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(p11->C_GetAttributeValue(s, 12345, &missing, 1), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(TokenTest, FindObjectsMatchesAnyTemplateExactly) {
  CK_SESSION_HANDLE s = open();
  ASSERT_EQ(login(s), CKR_OK);
  std::unique_ptr<X509, decltype(&X509_free)> ca(loadCertificate(db_->certificates["shop ca"]), X509_free);
  unsigned char* p = nullptr;
  const int len = i2d_X509_NAME(X509_get_subject_name(ca.get()), &p);
  // CKA_ISSUER is compared as the DER encoding of the name, so the search value is taken from the
  // CA's own subject.
  const Bytes caName(p, p + len);
  OPENSSL_free(p);
  const Bytes ecId = attribute(s, object(s, "ec", CKO_CERTIFICATE), CKA_ID);

  struct Case {
    const char* what;
    std::vector<Attr> attrs;
    size_t count;
  };
  // All attributes of a template must match. Two objects are issued by the CA, its own self-signed
  // certificate and "web"; the one-byte CKA_CLASS finds nothing because its length is not that of
  // a CK_ULONG.
  const std::vector<Case> cases = {
      {"everything", {}, 15},
      {"certificates", {ulongAttr(CKA_CLASS, CKO_CERTIFICATE)}, 5},
      {"private keys", {ulongAttr(CKA_CLASS, CKO_PRIVATE_KEY)}, 5},
      {"the three of a label", {textAttr(CKA_LABEL, "web")}, 3},
      {"a label's prefix does not match", {textAttr(CKA_LABEL, "we")}, 0},
      {"id and class", {{CKA_ID, ecId}, ulongAttr(CKA_CLASS, CKO_PRIVATE_KEY)}, 1},
      {"trusted", {boolAttr(CKA_TRUSTED, true), ulongAttr(CKA_CLASS, CKO_CERTIFICATE)}, 1},
      {"Ed25519 keys", {ulongAttr(CKA_KEY_TYPE, CKK_EC_EDWARDS)}, 2},
      {"RSA keys that decrypt", {ulongAttr(CKA_KEY_TYPE, CKK_RSA), boolAttr(CKA_DECRYPT, true)}, 1},
      {"issued by the CA", {{CKA_ISSUER, caName}}, 2},
      {"an attribute no object has", {ulongAttr(CKA_MODULUS_BITS, 2048), ulongAttr(CKA_CLASS, CKO_CERTIFICATE)}, 0},
      {"a value of another length", {{CKA_CLASS, Bytes{1}}}, 0},
      {"contradicting classes", {ulongAttr(CKA_CLASS, CKO_CERTIFICATE), ulongAttr(CKA_CLASS, CKO_PUBLIC_KEY)}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(find(s, c.attrs).size(), c.count) << c.what;

  CK_ATTRIBUTE none{};
  ASSERT_EQ(p11->C_FindObjectsInit(s, &none, 0), CKR_OK);
  // A session has one search at a time; the refused start leaves the first one open, so
  // C_FindObjectsFinal still succeeds.
  EXPECT_EQ(p11->C_FindObjectsInit(s, &none, 0), CKR_OPERATION_ACTIVE);
  EXPECT_EQ(p11->C_FindObjectsFinal(s), CKR_OK);
}

}  // namespace
}  // namespace zeftest
