// zefkeydb for PKI work: validate against the database's CAs and CRLs (and
// the openssl command's verify agreeing on every case), sign, merge,
// default and trust, over a small PKI made with the openssl command: a root,
// an intermediate, leaves signed by it and two CRLs of the intermediate.
#include <ctime>
#include <functional>
#include <map>
#include <set>

#include "options.h"
#include "toolrunner.h"

namespace zeftest {
namespace {

// root -> int -> leaf, revoked, late; old.crl (an hour old) revokes
// 'revoked', new.crl revokes 'revoked' and 'late'. broken.pem is the leaf
// with one byte of its signature changed; stranger.pem is self-signed.
const char* const kMakePki = R"(set -e
ec="-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
openssl req -x509 $ec -keyout root.key -out root.pem -days 3650 -subj '/O=Zef Test/CN=Zef Root' \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
openssl req -x509 $ec -keyout stranger.key -out stranger.pem -days 30 -subj '/CN=stranger.example'
printf '%s\n' '[ca]' 'basicConstraints=critical,CA:TRUE' 'keyUsage=critical,keyCertSign,cRLSign' \
  'subjectKeyIdentifier=hash' 'authorityKeyIdentifier=keyid' \
  '[leaf]' 'basicConstraints=critical,CA:FALSE' 'keyUsage=critical,digitalSignature' > ext.cnf
openssl req $ec -keyout int.key -out int.csr -subj '/O=Zef Test/CN=Zef Intermediate'
openssl x509 -req -in int.csr -CA root.pem -CAkey root.key -set_serial 2 -days 1825 -extfile ext.cnf \
  -extensions ca -out int.pem
serial=16
for n in leaf revoked late; do
  openssl req $ec -keyout $n.key -out $n.csr -subj "/O=Zef Test/CN=$n.example"
  openssl x509 -req -in $n.csr -CA int.pem -CAkey int.key -set_serial $serial -days 365 -extfile ext.cnf \
    -extensions leaf -out $n.pem
  serial=$((serial + 1))
done
: > index.txt
echo 1000 > crlnumber
printf '%s\n' '[ca]' 'default_ca=z' '[z]' 'database=index.txt' 'crlnumber=crlnumber' 'default_md=sha256' \
  'default_crl_days=30' > ca.cnf
openssl ca -config ca.cnf -keyfile int.key -cert int.pem -revoke revoked.pem
openssl ca -config ca.cnf -keyfile int.key -cert int.pem -gencrl -out old.crl \
  -crl_lastupdate $(date -u -d '-1 hour' +%Y%m%d%H%M%SZ)
openssl ca -config ca.cnf -keyfile int.key -cert int.pem -revoke late.pem
openssl ca -config ca.cnf -keyfile int.key -cert int.pem -gencrl -out new.crl
openssl x509 -in leaf.pem -outform der -out leaf.der
)";

// A field missing from the JSON becomes "(none)" instead of a front() on an empty vector, which
// would be undefined. The comparison that follows then fails with a readable value.
std::string first(const std::vector<std::string>& v) { return v.empty() ? std::string("(none)") : v.front(); }

// The check column of 'list --check --json', by label.
std::map<std::string, std::string> checksOf(const std::string& json) {
  // Labels and verdicts are paired by position, so this holds only while every record printed has
  // both fields. The loop stops at the shorter list, and a repeated label keeps its last verdict.
  std::map<std::string, std::string> checks;
  const std::vector<std::string> labels = jsonStrings(json, "label");
  const std::vector<std::string> verdicts = jsonStrings(json, "check");
  for (size_t i = 0; i < labels.size() && i < verdicts.size(); ++i) checks[labels[i]] = verdicts[i];
  return checks;
}

// The PKI is made once and its directory is shared by all tests of the suite. Each test therefore
// creates databases under names of its own (db, signing, mine and theirs, flags), and must leave
// the certificates, keys and CRLs as it found them.
class ToolPki : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    // The script runs in a subshell as the last command of the && list, so its 'set -e' takes
    // effect and the first failing openssl command gives the exit status. The redirection covers
    // the whole subshell, and the log is shown on failure.
    ASSERT_EQ(runCommand("cd '" + dir_->path() + "' && (" + kMakePki + ") >pki.log 2>&1"), 0)
        << readFile(dir_->file("pki.log"));
    std::string der = readFile(dir_->file("leaf.der"));
    // The signature is the last element of a DER certificate, so the flipped bit changes its value
    // but no tag or length. The file still parses, and only the signature check can fail.
    der.back() = static_cast<char>(der.back() ^ 0x01);  // the last byte of the signature value
    writeFile(dir_->file("broken.der"), der);
    // Re-encoding to PEM succeeds because openssl x509 does not check the signature of a
    // certificate it merely converts.
    ASSERT_EQ(runCommand("cd '" + dir_->path() + "' && openssl x509 -inform der -in broken.der -out broken.pem"), 0);
    // Two different passwords are needed by the merge test, whose second database must not open
    // with the first one's.
    writeFile(dir_->file("pw"), "database password\n");
    writeFile(dir_->file("pw3"), "another password\n");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // The tests pass relative file names, which refer to the suite's directory, the same one
  // opensslVerify changes to.
  ToolResult run(const std::string& args) const { return ToolRunner(*dir_).run(args); }
  // The openssl command's verify in the test directory: its exit status, its output in *out.
  int opensslVerify(const std::string& args, std::string* out) const {
    // The two -no options keep the machine's own CA directory and store out, so the answer depends
    // on the files named in args alone. stderr is joined in because checkCases searches the output
    // for the error text.
    return runCommand("cd '" + dir_->path() + "' && openssl verify -no-CApath -no-CAstore " + args + " 2>&1", out);
  }
  // A database with root (trusted), int, leaf, revoked and late, and old.crl.
  void makeDatabase(const std::string& db) const {
    // Starts with a space because it is appended to each command's arguments. The helper returns
    // void, as the ASSERT macros require of a function that uses them.
    const std::string d = " --db " + db + " --password-file pw";
    ASSERT_EQ(run("create" + d).status, 0);
    // Root is the one record with the trusted flag. The others are added without it, so a leaf is
    // valid only by way of int up to root.
    ASSERT_EQ(run("add --label root --cert root.pem --trusted" + d).status, 0);
    for (const char* l : {"int", "leaf", "revoked", "late"}) {
      ASSERT_EQ(run(std::string("add --label ") + l + " --cert " + l + ".pem" + d).status, 0);
    }
    // Only the older CRL goes in, so 'late' still counts as good until a test adds new.crl.
    ASSERT_EQ(run("add-crl --label 'old crl' --crl old.crl" + d).status, 0);
  }

  static TempDir* dir_;
};
TempDir* ToolPki::dir_ = nullptr;

// One question put in two forms, once as arguments for the tool and once for openssl verify, with
// the one verdict both answers are held to.
struct ValidateCase {
  std::string name;
  std::string target;   // validate's --label L / --cert FILE (and --at)
  std::string verdict;  // expected
  std::string openssl;  // the same question to openssl verify
};

// Takes the two commands as callables because a free function cannot reach the fixture's protected
// members. The caller's callables also supply the database and password.
void checkCases(const std::vector<ValidateCase>& cases, const std::function<ToolResult(const std::string&)>& run,
                const std::function<int(const std::string&, std::string*)>& verify) {
  for (const ValidateCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolResult r = run("validate --json " + c.target);
    const bool valid = c.verdict == "valid";
    // Every verdict other than "valid" goes with exit status 1, so an expired and a revoked
    // certificate differ in the JSON but not in the status.
    EXPECT_EQ(r.status, valid ? 0 : 1) << r;
    EXPECT_EQ(first(jsonStrings(r.out, "verdict")), c.verdict) << r;
    std::string said;
    const int status = verify(c.openssl, &said);
    // Only zero or nonzero is compared for openssl; which failure it was is checked through its
    // text below.
    EXPECT_EQ(status == 0, valid) << said;
    // Both name the failure that decided the verdict in OpenSSL's words.
    if (!valid) {
      // The first reason must occur word for word in openssl's output. If the tool gives no
      // reason, first() yields "(none)", which is not expected there, so a missing reason fails
      // too.
      EXPECT_NE(said.find(first(jsonStrings(r.out, "reason"))), std::string::npos) << said << r;
    }
  }
}

TEST_F(ToolPki, ValidateAgreesWithOpensslVerify) {
  makeDatabase("db");
  const std::string d = " --db db --password-file pw";
  auto tool = [&](const std::string& args) { return run(args + d); };
  auto verify = [&](const std::string& args, std::string* out) { return opensslVerify(args, out); };
  // The intermediate's CRL is in the database, the root's is not: the
  // leaves are checked against it (-crl_check), the intermediate is not
  // checked for revocation.
  const std::string oldCRL = "-CAfile root.pem -untrusted int.pem -crl_check -CRLfile old.crl ";
  // Both CRLs are handed to openssl, as the database holds both after the second add-crl. The
  // script dates old.crl an hour back, so there is no doubt which one is newer.
  const std::string bothCRLs = oldCRL + "-CRLfile new.crl ";
  const std::string noCRL = "-CAfile root.pem ";
  // A moment after the leaves' not-after (365 days), before the CAs'.
  const std::string later = std::to_string(static_cast<long long>(std::time(nullptr)) + 400 * 86400LL);

  // Cases that use --cert test a file against the database's CAs and CRLs; the broken leaf has to
  // come that way because the record 'leaf' is intact. In the not-yet-valid case, 978307200 is
  // 2001-01-01T00:00:00Z in seconds, so both programs are asked about the same instant.
  checkCases({{"leaf", "--label leaf", "valid", oldCRL + "leaf.pem"},
              {"revoked leaf", "--label revoked", "revoked", oldCRL + "revoked.pem"},
              {"revoked only by the newer CRL, not yet added", "--label late", "valid", oldCRL + "late.pem"},
              {"a file that is not in the database", "--cert leaf.pem", "valid", oldCRL + "leaf.pem"},
              {"the intermediate, whose issuer has no CRL", "--label int", "valid", noCRL + "int.pem"},
              {"the trusted root itself", "--label root", "valid", noCRL + "root.pem"},
              {"expired", "--label leaf --at " + later, "expired", "-attime " + later + " " + oldCRL + "leaf.pem"},
              {"not yet valid", "--label leaf --at 2001-01-01T00:00:00Z", "not yet valid",
               "-attime 978307200 " + oldCRL + "leaf.pem"},
              {"broken signature", "--cert broken.pem", "broken signature", oldCRL + "broken.pem"},
              {"self-signed stranger", "--cert stranger.pem", "untrusted", oldCRL + "stranger.pem"}},
             tool, verify);

  // The newest CRL of an issuer is the one that counts.
  ASSERT_EQ(tool("add-crl --label 'new crl' --crl new.crl").status, 0);
  // The same records are asked about again with new.crl added and old.crl still present. Only
  // 'late' changes, from valid to revoked.
  checkCases({{"revoked leaf, newer CRL", "--label revoked", "revoked", bothCRLs + "revoked.pem"},
              {"revoked by the newer CRL", "--label late", "revoked", bothCRLs + "late.pem"},
              {"leaf, newer CRL", "--label leaf", "valid", bothCRLs + "leaf.pem"}},
             tool, verify);
  // Limiting the list to the keys table keeps the CRLs' labels out, which would otherwise upset
  // the pairing by position in checksOf. Comparing the whole map also catches a record too many or
  // too few.
  ToolResult list = tool("list --table keys --check --json");
  ASSERT_EQ(list.status, 0) << list;
  EXPECT_EQ(checksOf(list.out),
            (std::map<std::string, std::string>{
                {"root", "valid"}, {"int", "valid"}, {"leaf", "valid"}, {"revoked", "revoked"}, {"late", "revoked"}}));

  // The chain as export writes it: the leaf, then its issuers up to the root.
  ASSERT_EQ(tool("export --label leaf --chain --out chain.pem").status, 0);
  std::string subjects;
  // openssl x509 reads only the first certificate of a PEM file, so the chain is wrapped in a
  // PKCS#7 structure, which pkcs7 -print_certs then lists in full.
  ASSERT_EQ(runCommand("cd '" + dir_->path() +
                           "' && openssl crl2pkcs7 -nocrl -certfile chain.pem | openssl pkcs7 -print_certs -noout",
                       &subjects),
            0);
  // Each search starts where the one before matched, so the order is tested too, and a name not
  // found makes the later searches fail as well. The root's pattern includes "subject=" because
  // its name also stands in the intermediate's issuer line.
  const size_t leaf = subjects.find("CN = leaf.example");
  const size_t intermediate = subjects.find("CN = Zef Intermediate", leaf);
  const size_t root = subjects.find("subject=O = Zef Test, CN = Zef Root", intermediate);
  EXPECT_TRUE(leaf != std::string::npos && intermediate != std::string::npos && root != std::string::npos) << subjects;

  // Without the root nothing chains to a trust anchor.
  ASSERT_EQ(tool("delete --label root").status, 0);
  // Without -no-CAfile, openssl would fall back on its default CA file when none is named. The
  // revoked leaf is expected to be "untrusted" here: a missing anchor outranks the revocation.
  const std::string noRoot = "-no-CAfile -untrusted int.pem -crl_check -CRLfile old.crl -CRLfile new.crl ";
  checkCases({{"leaf without the root", "--label leaf", "untrusted", noRoot + "leaf.pem"},
              {"revoked without the root", "--label revoked", "untrusted", noRoot + "revoked.pem"}},
             tool, verify);
}

TEST_F(ToolPki, SignedCertificatesVerifyAgainstTheCA) {
  const std::string d = " --db signing --password-file pw";
  ASSERT_EQ(run("create" + d).status, 0);
  ASSERT_EQ(run("add --label root --cert root.pem --trusted" + d).status, 0);
  // int is imported with its key because it does the signing. root above has a certificate only,
  // which the first refusal below relies on.
  ASSERT_EQ(run("import --label int --cert int.pem --key int.key" + d).status, 0);
  // The leaf gets its key too, so that signing with it is refused for not being a CA and not for
  // lacking a key.
  ASSERT_EQ(run("import --label leaf --cert leaf.pem --key leaf.key" + d).status, 0);
  ASSERT_EQ(runCommand("cd '" + dir_->path() +
                       "' && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout web.key "
                       "-out web.csr -subj /CN=web.example -addext subjectAltName=DNS:web.example 2>/dev/null"),
            0);

  // One request is signed twice, first as an end certificate and then with --ca-extension, so the
  // CA:FALSE and CA:TRUE found below come from the tool's option and not from the request.
  ToolResult signedLeaf = run("sign --ca int --request web.csr --out web.pem --days 30 --json" + d);
  ASSERT_EQ(signedLeaf.status, 0) << signedLeaf;
  ToolResult signedCA = run("sign --ca int --request web.csr --out sub.pem --ca-extension" + d);
  ASSERT_EQ(signedCA.status, 0) << signedCA;
  std::string said;
  // openssl verify exits with 0 only if both certificates named here verify.
  EXPECT_EQ(opensslVerify("-CAfile root.pem -untrusted int.pem web.pem sub.pem", &said), 0) << said;
  std::string text;
  ASSERT_EQ(runCommand("cd '" + dir_->path() + "' && openssl x509 -in web.pem -noout -text", &text), 0);
  EXPECT_NE(text.find("CA:FALSE"), std::string::npos) << text;
  EXPECT_NE(text.find("DNS:web.example"), std::string::npos) << text;  // the request's subjectAltName
  ASSERT_EQ(runCommand("cd '" + dir_->path() + "' && openssl x509 -in sub.pem -noout -text", &text), 0);
  EXPECT_NE(text.find("CA:TRUE"), std::string::npos) << text;
  EXPECT_EQ(run("validate --cert web.pem" + d).status, 0);

  // What a CA must not sign with, and what it must not sign.
  ASSERT_EQ(runCommand("cd '" + dir_->path() + "' && openssl req -in web.csr -outform der -out web.der"), 0);
  std::string der = readFile(dir_->file("web.der"));
  der.back() = static_cast<char>(der.back() ^ 0x01);
  writeFile(dir_->file("tampered.der"), der);
  const struct {
    const char* name;
    std::string args;
    const char* message;
  } refusals[] = {
      {"a CA record without its key", "sign --ca root --request web.csr --out x.pem",
       "has no private key; a CA record needs its key to sign (579012"},
      {"a certificate that is not a CA", "sign --ca leaf --request web.csr --out x.pem", "not a CA certificate"},
      {"a request whose signature does not verify", "sign --ca int --request tampered.der --out x.pem",
       "the request's signature does not verify"},
      {"no such CA", "sign --ca nobody --request web.csr --out x.pem", "(574014, 0x8C23E)"},
  };
  // All refusals name the same output file, so the check at the end also shows that no earlier
  // case left one behind.
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    ToolResult r = run(c.args + d);
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r;
    EXPECT_FALSE(fileExists(dir_->file("x.pem")));
  }
}

TEST_F(ToolPki, MergeOfTwoFormatsIsTheUnion) {
  // The two databases differ in format and password, so a merge has to convert the records and
  // encrypt the keys anew.
  const std::string a = " --db mine --password-file pw";
  const std::string b = " --db theirs --password-file pw3";
  ASSERT_EQ(run("create --format 6" + a).status, 0);
  ASSERT_EQ(run("add --label root --cert root.pem --trusted" + a).status, 0);
  ASSERT_EQ(run("add --label leaf --cert leaf.pem" + a).status, 0);
  ASSERT_EQ(run("self-sign --label mine --subject CN=mine.example" + a).status, 0);
  ASSERT_EQ(run("default --set mine" + a).status, 0);
  ASSERT_EQ(run("create --format 3" + b).status, 0);
  ASSERT_EQ(run("add --label 'the root' --cert root.pem --trusted" + b).status, 0);  // present under another label
  ASSERT_EQ(run("import --label int --cert int.pem --key int.key" + b).status, 0);
  ASSERT_EQ(run("add --label leaf --cert revoked.pem" + b).status, 0);  // a label in use here
  ASSERT_EQ(run("self-sign --label theirs --subject CN=theirs.example" + b).status, 0);
  ASSERT_EQ(run("default --set theirs" + b).status, 0);
  ASSERT_EQ(run("request --label pending --subject CN=pending.example --out pending.csr" + b).status, 0);
  ASSERT_EQ(run("add-crl --label 'old crl' --crl old.crl" + b).status, 0);

  // Opened with this database's password, the other one refuses.
  ToolResult wrong = run("merge --from theirs" + a);  // with this database's password
  EXPECT_EQ(wrong.status, 1) << wrong;
  EXPECT_NE(wrong.err.find("wrong password"), std::string::npos) << wrong;

  ToolResult merged = run("merge --from theirs --from-password-file pw3 --json" + a);
  ASSERT_EQ(merged.status, 0) << merged;
  // Of the four keys in 'theirs', 'the root' is skipped because its certificate is already here.
  // int, leaf and theirs are added, and leaf becomes "leaf (2)" because its label is taken by
  // another certificate. The renamed record is thus counted among the added ones: 3 added and 1
  // skipped make 4.
  EXPECT_NE(merged.out.find("\"keys\":{\"added\":3,\"renamed\":1,\"skipped\":1}"), std::string::npos) << merged;
  EXPECT_NE(merged.out.find("\"requests\":{\"added\":1,\"renamed\":0,\"skipped\":0}"), std::string::npos) << merged;
  EXPECT_NE(merged.out.find("\"crls\":{\"added\":1,\"renamed\":0,\"skipped\":0}"), std::string::npos) << merged;
  // 'theirs' was the default of its own database, but this one already has 'mine', so the incoming
  // record loses its flag.
  EXPECT_NE(merged.out.find("\"defaultsCleared\":1"), std::string::npos) << merged;

  ToolResult list = run("list --json" + a);
  ASSERT_EQ(list.status, 0) << list;
  const std::vector<std::string> labels = jsonStrings(list.out, "label");
  // A multiset, so that a label occurring twice would show. Three records were here, and three
  // keys, one request and one CRL came in, which makes eight.
  EXPECT_EQ(std::multiset<std::string>(labels.begin(), labels.end()),
            (std::multiset<std::string>{"root", "leaf", "mine", "int", "leaf (2)", "theirs", "pending", "old crl"}));
  // verify decrypts every key with this database's password.
  ToolResult verify = run("verify" + a);
  EXPECT_EQ(verify.status, 0) << verify;
  ToolResult defaults = run("default --json" + a);
  EXPECT_EQ(jsonStrings(defaults.out, "label"), std::vector<std::string>{"mine"}) << defaults;
  EXPECT_EQ(run("validate --label int" + a).status, 0);  // the merged intermediate chains to this root

  // A second merge finds everything present.
  ToolResult again = run("merge --from theirs --from-password-file pw3 --json" + a);
  ASSERT_EQ(again.status, 0) << again;
  // All four are now recognised by their content: the record called leaf in 'theirs' matches "leaf
  // (2)" and is neither added nor renamed again.
  EXPECT_NE(again.out.find("\"keys\":{\"added\":0,\"renamed\":0,\"skipped\":4}"), std::string::npos) << again;
  EXPECT_NE(again.out.find("\"requests\":{\"added\":0,\"renamed\":0,\"skipped\":1}"), std::string::npos) << again;
  // Merging a database into itself is a usage error, status 2, unlike the status 1 of the wrong
  // password above.
  EXPECT_EQ(run("merge --from mine" + a).status, 2);
}

TEST_F(ToolPki, DefaultAndTrustFlagsRoundTrip) {
  const std::string d = " --db flags --password-file pw";
  ASSERT_EQ(run("create" + d).status, 0);
  // Unlike in makeDatabase, root is added without --trusted, so the leaf has no anchor until the
  // flag is set below.
  ASSERT_EQ(run("add --label root --cert root.pem" + d).status, 0);
  // int has no key here, which is what makes it unfit to be the default further down.
  ASSERT_EQ(run("add --label int --cert int.pem" + d).status, 0);
  ASSERT_EQ(run("import --label leaf --cert leaf.pem --key leaf.key" + d).status, 0);
  ASSERT_EQ(run("import --label late --cert late.pem --key late.key" + d).status, 0);

  EXPECT_EQ(run("default" + d).status, 1);  // none yet
  // 'default' lists every record that has the flag.
  auto defaults = [&] { return jsonStrings(run("default --json" + d).out, "label"); };
  ASSERT_EQ(run("default --set leaf" + d).status, 0);
  EXPECT_EQ(defaults(), std::vector<std::string>{"leaf"});
  ASSERT_EQ(run("default --set late" + d).status, 0);
  // Setting a new default clears the old one: the list holds 'late' alone, not leaf and late.
  EXPECT_EQ(defaults(), std::vector<std::string>{"late"});
  ToolResult keyless = run("default --set int" + d);
  EXPECT_EQ(keyless.status, 1);
  EXPECT_NE(keyless.err.find("(579012, 0x8D5C4)"), std::string::npos) << keyless;
  // The refused command must leave the earlier default in place, not clear it before failing.
  EXPECT_EQ(defaults(), std::vector<std::string>{"late"});

  // The trusted flag is what makes the root an anchor.
  EXPECT_EQ(first(jsonStrings(run("validate --json --label leaf" + d).out, "verdict")), "untrusted");
  ASSERT_EQ(run("trust --label root --on" + d).status, 0);
  // "not trusted" contains "trusted", so the match includes the field's label and its exact
  // padding to tell the two apart.
  EXPECT_NE(run("show --label root" + d).out.find("Flags:        trusted\n"), std::string::npos);
  EXPECT_EQ(run("validate --label leaf" + d).status, 0);
  ASSERT_EQ(run("trust --label root --off" + d).status, 0);
  EXPECT_NE(run("show --label root" + d).out.find("Flags:        not trusted\n"), std::string::npos);
  // Taking the flag away must undo the validation that passed just before, with no other record
  // changed.
  EXPECT_EQ(run("validate --label leaf" + d).status, 1);
  // Contradictory options are a usage error with status 2, whereas an unknown label is a failure
  // of the operation with status 1.
  EXPECT_EQ(run("trust --label root --on --off" + d).status, 2);
  EXPECT_EQ(run("trust --label nobody --on" + d).status, 1);
}

// Calls the parser directly, without a database or a run of the tool. Offsets are subtracted to
// reach UTC: 02:30 at +02:30 and 19:00 the evening before at -0500 are both midnight, 1893456000.
// A fraction of a second is dropped.
TEST(ToolTimes, AtAcceptsRfc3339AndSeconds) {
  const struct {
    const char* text;
    int64_t seconds;  // -1: refused
  } cases[] = {
      {"2030-01-01T00:00:00Z", 1893456000},
      {"2030-01-01t00:00:00z", 1893456000},
      {"2030-01-01 00:00:00Z", 1893456000},
      {"2030-01-01T02:30:00+02:30", 1893456000},
      {"2029-12-31T19:00:00-0500", 1893456000},
      {"2030-01-01T00:00:00.75Z", 1893456000},
      {"2030-01-01", 1893456000},
      {"2024-02-29T12:00:00Z", 1709208000},
      {"1893456000", 1893456000},
      {"0", 0},
      {"2023-02-29", -1},
      {"2030-13-01", -1},
      {"2030-01-01T00:00:00", -1},  // no zone
      {"2030-01-01T24:00:00Z", -1},
      {"2030-01-01T00:00Z", 1893456000},
      {"2030-01-01T00:00:00Zjunk", -1},
      {"-5", -1},
      {"", -1},
      {"tomorrow", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A negative number can mark refusal because no accepted text in the table stands for a time
    // before 1970; "-5" itself is refused.
    if (c.seconds < 0) {
      EXPECT_THROW(zefkeydb::parseTime("--at", c.text), zefkeydb::UsageError);
    } else {
      EXPECT_EQ(zefkeydb::parseTime("--at", c.text), c.seconds);
    }
  }
}

}  // namespace
}  // namespace zeftest
