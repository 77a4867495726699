// Changes through the module: each one commit of the database, seen by the
// tool at once.
#include "tokenfixture.h"
#include "toolrunner.h"

namespace zeftest {
namespace {

// Checks what the module writes to a key database and what it refuses to write. Each test works on
// its own copy of the suite's database, so its changes stay out of the next test. One test makes
// changes through the C calls and reads them back both through the module and through the
// command-line tool, which runs while the module's session is still open. The other sends requests
// that must be refused and compares the database file byte for byte.
class WriteTest : public TokenTest {
 protected:
  // Replaces the base SetUp without calling it, since that one points the module at the shared
  // database. Setting initialized_ lets the inherited TearDown finalise the module. The password
  // file is there for list().
  void SetUp() override {
    ASSERT_EQ(setupError_, nullptr) << *setupError_;
    copyDatabase(db_->base, work_.file("copy"));
    writeFile(work_.file("pw"), KeyDatabase::kPassword);
    writeConfig(work_.file("copy") + "\n");
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    initialized_ = true;
  }
  // Runs in the work directory, which is why copy and pw can be relative names.
  std::string list() { return mustRun(work_.path(), tool() + " list --db copy --password-file pw --json"); }
};

TEST_F(WriteTest, CreateRenameAndDestroyAreRecordsOfTheDatabase) {
  mustRun(work_.path(),
          "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout /dev/null "
          "-subj /CN=partner -days 30 -out partner.pem 2>/dev/null");
  const std::string der = pemFileToDER(work_.file("partner.pem"), "CERTIFICATE");
  CK_SESSION_HANDLE s = open(true);
  ASSERT_EQ(login(s), CKR_OK);

  std::vector<Attr> attrs = {ulongAttr(CKA_CLASS, CKO_CERTIFICATE),
                             ulongAttr(CKA_CERTIFICATE_TYPE, CKC_X_509),
                             boolAttr(CKA_TOKEN, true),
                             textAttr(CKA_LABEL, "partner"),
                             {CKA_VALUE, Bytes(der.begin(), der.end())}};
  // One array serves both creations, so attrs must stay unchanged until the second.
  std::vector<CK_ATTRIBUTE> t = templateOf(attrs);
  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(p11->C_CreateObject(s, t.data(), t.size(), &h), CKR_OK);
  // Only the value is compared, so the type passed as 0 has no effect.
  EXPECT_EQ(attribute(s, h, CKA_LABEL), textAttr(0, "partner").value);
  std::vector<std::string> labels = jsonStrings(list(), "label");
  EXPECT_NE(std::find(labels.begin(), labels.end(), "partner"), labels.end());
  // The same certificate again is refused: its signature is taken.
  EXPECT_EQ(p11->C_CreateObject(s, t.data(), t.size(), &h), CKR_ATTRIBUTE_VALUE_INVALID);

  // The length counts the characters without the terminating null: 7 for renamed, and 2 for ec
  // below.
  CK_ATTRIBUTE rename{CKA_LABEL, const_cast<char*>("renamed"), 7};
  ASSERT_EQ(p11->C_SetAttributeValue(s, h, &rename, 1), CKR_OK);
  labels = jsonStrings(list(), "label");
  EXPECT_NE(std::find(labels.begin(), labels.end(), "renamed"), labels.end());
  EXPECT_EQ(std::find(labels.begin(), labels.end(), "partner"), labels.end());
  // The database already has a record labelled ec, so a rename to that label must be refused.
  CK_ATTRIBUTE taken{CKA_LABEL, const_cast<char*>("ec"), 2};
  EXPECT_EQ(p11->C_SetAttributeValue(s, h, &taken, 1), CKR_ATTRIBUTE_VALUE_INVALID);
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE trust{CKA_TRUSTED, &yes, 1};
  EXPECT_EQ(p11->C_SetAttributeValue(s, h, &trust, 1), CKR_ATTRIBUTE_READ_ONLY);

  // A private key goes alone; the certificate takes its record with it.
  const CK_OBJECT_HANDLE ecKey = object(s, "ec", CKO_PRIVATE_KEY);
  EXPECT_EQ(p11->C_DestroyObject(s, object(s, "ec", CKO_PUBLIC_KEY)), CKR_ACTION_PROHIBITED);
  ASSERT_EQ(p11->C_DestroyObject(s, ecKey), CKR_OK);
  EXPECT_TRUE(find(s, {textAttr(CKA_LABEL, "ec"), ulongAttr(CKA_CLASS, CKO_PRIVATE_KEY)}).empty());
  // Without a class the search covers all kinds of object: exactly one labelled ec outlives the
  // private key, and the tool must still list the record at the end.
  EXPECT_EQ(find(s, {textAttr(CKA_LABEL, "ec")}).size(), 1u);
  ASSERT_EQ(p11->C_DestroyObject(s, h), CKR_OK);
  EXPECT_EQ(p11->C_DestroyObject(s, h), CKR_OBJECT_HANDLE_INVALID);
  const std::string json = list();
  labels = jsonStrings(json, "label");
  EXPECT_EQ(std::find(labels.begin(), labels.end(), "renamed"), labels.end());
  EXPECT_NE(json.find("\"label\":\"ec\""), std::string::npos);
}

TEST_F(WriteTest, ChangesNeedAReadWriteSessionALoginAndAConsistentTemplate) {
  const std::string der = pemFileToDER(db_->certificates["web"], "CERTIFICATE");
  CK_SESSION_HANDLE ro = open(false);
  CK_SESSION_HANDLE rw = open(true);
  CK_OBJECT_HANDLE h = 0;
  std::vector<Attr> good = {ulongAttr(CKA_CLASS, CKO_CERTIFICATE), {CKA_VALUE, Bytes(der.begin(), der.end())}};
  std::vector<CK_ATTRIBUTE> t = templateOf(good);
  EXPECT_EQ(p11->C_CreateObject(rw, t.data(), t.size(), &h), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(login(rw), CKR_OK);
  // A login covers all of the application's sessions with the token, so ro fails here for being
  // read-only and not for a missing login.
  EXPECT_EQ(p11->C_CreateObject(ro, t.data(), t.size(), &h), CKR_SESSION_READ_ONLY);
  EXPECT_EQ(p11->C_DestroyObject(ro, object(ro, "web", CKO_CERTIFICATE)), CKR_SESSION_READ_ONLY);

  struct Case {
    const char* what;
    std::vector<Attr> attrs;
    CK_RV rv;
  };
  // Bytes(32, 1) is 32 bytes of value 1, while Bytes{1, 2} is just the two bytes 1 and 2.
  const std::vector<Case> cases = {
      {"no class", {{CKA_VALUE, Bytes(der.begin(), der.end())}}, CKR_TEMPLATE_INCOMPLETE},
      {"no value", {ulongAttr(CKA_CLASS, CKO_CERTIFICATE)}, CKR_TEMPLATE_INCOMPLETE},
      {"a key", {ulongAttr(CKA_CLASS, CKO_PRIVATE_KEY), {CKA_VALUE, Bytes(32, 1)}}, CKR_ATTRIBUTE_VALUE_INVALID},
      {"not a certificate",
       {ulongAttr(CKA_CLASS, CKO_CERTIFICATE), {CKA_VALUE, Bytes(32, 1)}},
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"trusted",
       {ulongAttr(CKA_CLASS, CKO_CERTIFICATE), {CKA_VALUE, Bytes(der.begin(), der.end())}, boolAttr(CKA_TRUSTED, true)},
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"another id",
       {ulongAttr(CKA_CLASS, CKO_CERTIFICATE), {CKA_VALUE, Bytes(der.begin(), der.end())}, {CKA_ID, Bytes{1, 2}}},
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"a session object",
       {ulongAttr(CKA_CLASS, CKO_CERTIFICATE), {CKA_VALUE, Bytes(der.begin(), der.end())}, boolAttr(CKA_TOKEN, false)},
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"a key attribute",
       {ulongAttr(CKA_CLASS, CKO_CERTIFICATE), {CKA_VALUE, Bytes(der.begin(), der.end())}, boolAttr(CKA_SIGN, true)},
       CKR_ATTRIBUTE_TYPE_INVALID},
  };
  // Taken after the login and before the refused creations, so a change that one of them makes to
  // the file shows up in the comparison.
  const std::string before = readFile(work_.file("copy.keydb"));
  for (const Case& c : cases) {
    // templateOf needs a modifiable vector, and the cases are const.
    std::vector<Attr> attrs = c.attrs;
    std::vector<CK_ATTRIBUTE> tt = templateOf(attrs);
    EXPECT_EQ(p11->C_CreateObject(rw, tt.data(), tt.size(), &h), c.rv) << c.what;
  }
  EXPECT_EQ(readFile(work_.file("copy.keydb")), before);
}

}  // namespace
}  // namespace zeftest
