// Every command of zefkeydb on a database of each format, as one scripted
// sequence per format.
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <set>

#include "toolrunner.h"

namespace zeftest {
namespace {

// Takes a database of each listed format through creation, filling, searching, export, a password
// change and repair, checking results with openssl and with later commands. The parameterised test
// runs once per FormatCase, each time in a temporary directory of its own. Its steps build on each
// other: a request written by the tool is signed by openssl and received back, an exported PKCS
// #12 file feeds a later import, and after the password change commands need the second password
// file. The helpers reduce output to label sets, digests and public keys that can be compared.
struct FormatCase {
  int format;
  unsigned headerSize;  // bytes before the first slot in files of this format
  const char* keyType;  // of the self-signed certificate
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FormatCase.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << "format " << c.format; }

class ToolFormats : public ::testing::TestWithParam<FormatCase> {};

// Expects DER bytes, because a certificate fingerprint is taken over them and not over the PEM
// text. SHA-1 sets n to 20, which makes 40 lowercase digits; a byte 0xA7 gives index 10 and then
// 7, so "a7".
std::string sha1Hex(const std::string& der) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(der.data(), der.size(), md, &n, EVP_sha1(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    s += kHex[md[i] >> 4];
    s += kHex[md[i] & 15];
  }
  return s;
}

off_t fileSize(const std::string& path) {
  struct stat st {};
  // A missing file gives -1, and -1 % 1000 is still -1, so the header size checks below fail for
  // it.
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The set drops order and repeats: ca, leaf, ca compares equal to {ca, leaf}. Output without
// labels gives an empty set, which fails against the non-empty sets expected below even where the
// exit status is not checked.
std::set<std::string> labelsOf(const std::string& json) {
  std::vector<std::string> v = jsonStrings(json, "label");
  return std::set<std::string>(v.begin(), v.end());
}

// passin is a whole option such as -passin file:p12pw, or empty for an unencrypted key. It goes
// unquoted into the shell so that it splits into two arguments.
std::string publicKeyOf(const std::string& dir, const std::string& keyFile, const std::string& passin) {
  std::string out;
  int rc = runCommand("cd '" + dir + "' && openssl pkey -in " + keyFile + " " + passin + " -pubout", &out);
  return rc == 0 ? out : "openssl failed: " + out;
}

// The const reference keeps the temporary returned by tool.run alive and runs the command only
// once, although its result is used twice.
#define EXPECT_TOOL_OK(r)              \
  do {                                 \
    const ToolResult& res_ = (r);      \
    EXPECT_EQ(res_.status, 0) << res_; \
  } while (0)
// Leaves the test function on failure, for steps whose results later steps need.
#define ASSERT_TOOL_OK(r)              \
  do {                                 \
    const ToolResult& res_ = (r);      \
    ASSERT_EQ(res_.status, 0) << res_; \
  } while (0)

TEST_P(ToolFormats, EveryCommandWorks) {
  const FormatCase fc = GetParam();
  TempDir dir;
  ToolRunner tool(dir);
  const Pki pki = makePki(dir.path());
  writeFile(dir.file("pw"), "first secret\n");
  writeFile(dir.file("pw2"), "second secret\n");
  writeFile(dir.file("p12pw"), "transfer secret\n");
  const std::string db = " --db db --password-file pw";

  ASSERT_TOOL_OK(tool.run("create --format " + std::to_string(fc.format) + db));
  ToolResult info = tool.run("info --json" + db);
  ASSERT_TOOL_OK(info);
  EXPECT_NE(info.out.find("\"format\":" + std::to_string(fc.format)), std::string::npos) << info.out;

  // Tables made later get the key table's format, not connect type 1's.
  ASSERT_EQ(std::remove(dir.file("db.reqdb").c_str()), 0);
  ASSERT_EQ(std::remove(dir.file("db.crldb").c_str()), 0);

  EXPECT_TOOL_OK(tool.run("add --label ca --cert ca.pem --trusted" + db));
  EXPECT_TOOL_OK(tool.run("import --label leaf --cert leaf.pem --key leaf.key" + db));
  EXPECT_TOOL_OK(tool.run("self-sign --label self --subject 'CN=self.example,O=Zef Test' --days 10 --key-type " +
                          std::string(fc.keyType) + db));
  ASSERT_TOOL_OK(tool.run("request --label pending --subject '/O=Zef Test/CN=pending.example' --out req-out.pem" + db));
  // The request above had to create this table anew. The check relies on everything after the
  // header adding up to a multiple of 1000 bytes: a format 3 file of 10080 bytes leaves 80.
  EXPECT_EQ(fileSize(dir.file("db.reqdb")) % 1000, fc.headerSize);
  ASSERT_EQ(runCommand("cd '" + dir.path() +
                       "' && openssl x509 -req -in req-out.pem -CA ca.pem -CAkey ca.key -set_serial 77 -days 30 "
                       "-out signed.pem"),
            0);
  // No label is given: the tool has to tie the certificate to its request. The lists below show
  // the result, with pending still present but no longer in the requests table.
  EXPECT_TOOL_OK(tool.run("receive --cert signed.pem" + db));
  // This request is never answered, so its key is still held by the requests table when the
  // password changes.
  EXPECT_TOOL_OK(
      tool.run("request --label waiting --subject 'CN=waiting.example' --key-type rsa:2048 --out w.pem" + db));
  ASSERT_TOOL_OK(tool.run("add-crl --label 'ca crl' --crl ca.crl" + db));
  EXPECT_EQ(fileSize(dir.file("db.crldb")) % 1000, fc.headerSize);

  ToolResult list = tool.run("list --json" + db);
  ASSERT_TOOL_OK(list);
  EXPECT_EQ(labelsOf(list.out), (std::set<std::string>{"ca", "leaf", "self", "pending", "waiting", "ca crl"}));
  EXPECT_EQ(labelsOf(tool.run("list --json --table requests" + db).out), (std::set<std::string>{"waiting"}));
  // The self-signed certificate (10 days), the received one and the CRL (30 days) expire within
  // 40 days; the CA and the leaf much later.
  EXPECT_EQ(labelsOf(tool.run("list --json --expiring 40" + db).out),
            (std::set<std::string>{"self", "pending", "ca crl"}));

  ToolResult show = tool.run("show --label leaf" + db);
  EXPECT_TOOL_OK(show);
  EXPECT_NE(show.out.find("CN=leaf.example"), std::string::npos) << show.out;

  const std::string leafSha1 = sha1Hex(pemFileToDER(pki.leafCert, "CERTIFICATE"));
  EXPECT_EQ(labelsOf(tool.run("find --json --sha1 " + leafSha1 + db).out), (std::set<std::string>{"leaf"}));
  EXPECT_EQ(labelsOf(tool.run("find --json --by subject --cert leaf.pem" + db).out), (std::set<std::string>{"leaf"}));
  EXPECT_EQ(labelsOf(tool.run("find --json --by issuer-serial --cert ca.pem" + db).out), (std::set<std::string>{"ca"}));
  EXPECT_EQ(labelsOf(tool.run("find --json --by public-key --cert signed.pem" + db).out),
            (std::set<std::string>{"pending"}));
  // Only the CRL is expected, although the certificate labelled pending was issued by the same CA.
  EXPECT_EQ(labelsOf(tool.run("find --json --by issuer --cert ca.pem" + db).out), (std::set<std::string>{"ca crl"}));
  EXPECT_EQ(labelsOf(tool.run("find --json --by tbs --cert leaf.pem" + db).out), (std::set<std::string>{"leaf"}));
  EXPECT_EQ(labelsOf(tool.run("find --json --by signature --cert ca.pem" + db).out), (std::set<std::string>{"ca"}));
  const auto unknown = tool.run("find --by colour --cert ca.pem" + db);
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("--by: 'colour' is not one of subject, public-key, issuer-serial, tbs, signature, issuer"),
            std::string::npos)
      << unknown.err;

  // Keys leave only encrypted; what comes back is the key that went in.
  ASSERT_TOOL_OK(tool.run("export --label leaf --format pkcs12 --out leaf.p12 --pkcs12-password-file p12pw" + db));
  // With -nodes openssl writes the key unencrypted, so back.pem is read below without a password.
  EXPECT_EQ(
      runCommand("cd '" + dir.path() + "' && openssl pkcs12 -in leaf.p12 -passin file:p12pw -nodes -out back.pem"), 0);
  // The public half is derived from the private key, so equal output shows the same key even if
  // the two files encode it differently.
  EXPECT_EQ(publicKeyOf(dir.path(), "back.pem", ""), publicKeyOf(dir.path(), "leaf.key", ""));
  ASSERT_TOOL_OK(tool.run("export --label ca --format der --out ca.der" + db));
  EXPECT_EQ(readFile(dir.file("ca.der")), pemFileToDER(pki.caCert, "CERTIFICATE"));
  // Frees both the label and the certificate, so that the import from the exported file is not
  // refused as a duplicate.
  EXPECT_TOOL_OK(tool.run("delete --label leaf" + db));
  EXPECT_TOOL_OK(tool.run("import --label leaf --pkcs12 leaf.p12 --pkcs12-password-file p12pw" + db));

  EXPECT_TOOL_OK(tool.run("rename --label ca --to 'root ca'" + db));
  EXPECT_TOOL_OK(tool.run("show --label 'root ca'" + db));
  EXPECT_EQ(tool.run("show --label ca" + db).status, 1);
  EXPECT_TOOL_OK(tool.run("delete --label self" + db));

  // A new password: the tables and every stored key follow it.
  ASSERT_TOOL_OK(tool.run("password --new-password-file pw2" + db));
  // db still names the first password file, which must no longer open anything.
  ToolResult old = tool.run("list" + db);
  EXPECT_EQ(old.status, 1);
  EXPECT_NE(old.err.find("wrong password (574016, 0x8C240)"), std::string::npos) << old;
  const std::string db2 = " --db db --password-file pw2";
  ASSERT_TOOL_OK(tool.run("export --label waiting --with-key --out waiting.pem --pkcs12-password-file p12pw" + db2));
  std::string requestKey;
  // The request file written before the password change holds the public key that the exported
  // private key must match.
  ASSERT_EQ(runCommand("cd '" + dir.path() + "' && openssl req -in w.pem -pubkey -noout", &requestKey), 0);
  EXPECT_EQ(publicKeyOf(dir.path(), "waiting.pem", "-passin file:p12pw"), requestKey);
  ASSERT_TOOL_OK(tool.run("export --label leaf --with-key --out leaf-out.pem --pkcs12-password-file p12pw" + db2));
  EXPECT_EQ(publicKeyOf(dir.path(), "leaf-out.pem", "-passin file:p12pw"), publicKeyOf(dir.path(), "leaf.key", ""));

  char real[PATH_MAX];
  // The label command prints the resolved path, which differs from dir.path() if the temporary
  // directory lies behind a symbolic link.
  ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
  ToolResult label = tool.run("label" + db2);
  EXPECT_TOOL_OK(label);
  EXPECT_EQ(label.out, std::string(real) + "/db.keydb\n");

  ToolResult verify = tool.run("verify" + db2);
  EXPECT_TOOL_OK(verify);
  EXPECT_NE(verify.out.find("sound"), std::string::npos) << verify;
  EXPECT_TOOL_OK(tool.run("repair" + db2));
  // The repair takes the new password of a change that may have been
  // interrupted, beside the old one.
  EXPECT_EQ(tool.run("repair" + db).status, 1);
  EXPECT_TOOL_OK(tool.run("repair --new-password-file pw2" + db));
  // Everything but the deleted self is still there after the password change and the repairs, with
  // ca under its new label.
  EXPECT_EQ(labelsOf(tool.run("list --json" + db2).out),
            (std::set<std::string>{"root ca", "leaf", "pending", "waiting", "ca crl"}));
}

INSTANTIATE_TEST_SUITE_P(Formats, ToolFormats,
                         ::testing::Values(FormatCase{3, 80, "rsa:2048"}, FormatCase{4, 88, "ec:P-384"},
                                           FormatCase{6, 144, "ed25519"}),
                         [](const ::testing::TestParamInfo<FormatCase>& info) {
                           // Test name suffixes may hold only letters, digits and underscores, so
                           // the "format 3" of PrintTo would not do here.
                           return "Format" + std::to_string(info.param.format);
                         });

}  // namespace
}  // namespace zeftest
