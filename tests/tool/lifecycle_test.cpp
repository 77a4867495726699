// zefkeydb for certificates people deploy, through the real binary: the
// extensions of request, self-sign and sign (read back with the openssl
// command), revocation and what validate then says, renewal, purpose and
// host-name checks next to openssl verify, files shown without a database,
// PKCS #12 files with a chain and the trusted bundle.
#include <map>
#include <set>

#include "toolrunner.h"

namespace zeftest {
namespace {

// Drives the tool through whole certificate lives and lets the openssl command judge the results.
// Each test works in its own temporary directory, where run() and ok() start the tool and shell()
// starts openssl on the files it wrote. A test creates its database first, mostly through
// makeCA(), which has to come before issue() because issue() signs with 'ca'. Answers come back as
// an exit status, as text searched for substrings, or as JSON strings from which this helper takes
// the first, giving "(none)" for an empty list so that a comparison fails readably.
std::string first(const std::vector<std::string>& v) { return v.empty() ? std::string("(none)") : v.front(); }

class ToolLifecycle : public ::testing::Test {
 protected:
  void SetUp() override { writeFile(dir_.file("pw"), "lifecycle password\n"); }

  ToolResult run(const std::string& args) const { return ToolRunner(dir_).run(args); }
  // A command of a database 'db' that must succeed.
  ToolResult ok(const std::string& args) const {
    // Adds d_ itself, so callers pass the bare command, whereas callers of run() append d_ when
    // the command needs the database. The check is an EXPECT because gtest's ASSERT macros cannot
    // stand in a function that returns a value; after a failure the test goes on with the result
    // it got.
    ToolResult r = run(args + d_);
    EXPECT_EQ(r.status, 0) << args << "\n" << r;
    return r;
  }
  std::string shell(const std::string& command, int* status = nullptr) const {
    std::string out;
    // The parentheses make 2>&1 cover the whole command and make all of it depend on the cd.
    // Without them, "a; b" would redirect the errors of b alone and run b even where the cd had
    // failed.
    const int rc = runCommand("cd '" + dir_.path() + "' && (" + command + ") 2>&1", &out);
    if (status != nullptr) *status = rc;
    return out;
  }
  std::string text(const std::string& pem) const { return shell("openssl x509 -in " + pem + " -noout -text"); }
  // A trusted CA 'ca' in a new database (its certificate in ca.pem).
  void makeCA(int format = 6) const {
    ok("create --format " + std::to_string(format));
    // The CA is marked trusted so that validate can end a chain at it; ca.pem is the same anchor
    // for openssl verify.
    ok("self-sign --label ca --subject 'CN=Lifecycle CA,O=Zef Test' --ca-constraint --trusted");
    ok("export --label ca --out ca.pem");
  }
  // A key record LABEL signed by 'ca' with the given request options; LABEL.pem.
  void issue(const std::string& label, const std::string& requestOptions) const {
    // The label also becomes the common name and the stem of the file names, and it goes unquoted
    // into the command, so it must be one plain word. issue("web", ...) gives CN=web.example,
    // web.csr and web.pem.
    ok("request --label " + label + " --subject CN=" + label + ".example " + requestOptions + " --out " + label +
       ".csr");
    ok("sign --ca ca --request " + label + ".csr --out " + label + ".pem --days 30");
    // No label is passed here: the tool has to find the pending request that belongs to the
    // certificate by itself.
    ok("receive --cert " + label + ".pem");
  }

  TempDir dir_;
  // The leading space matters, since this is glued straight onto the end of a command.
  const std::string d_ = " --db db --password-file pw";
};

TEST_F(ToolLifecycle, ExtensionsReadBackWithOpenssl) {
  ok("create");
  // The strings are looked for as substrings of openssl's text, so a list such as "Digital
  // Signature, Key Agreement" also fixes the order and that nothing stands between the two. The
  // absent strings catch an extension that appears without being asked for: the third case, given
  // no options, must be a CA and still carry no extended key usage.
  const struct {
    const char* name;
    std::string command;  // makes 'x' (x.pem)
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {"self-signed server certificate",
       "self-sign --label x --subject CN=www.example --san "
       "DNS:www.example,DNS:alt.example,IP:192.0.2.1,email:ops@example.org,URI:https://www.example/ "
       "--ext-key-usage serverAuth",
       // The names are one line of openssl's text, given in two pieces.
       // NOLINTBEGIN(bugprone-suspicious-missing-comma)
       {"CA:FALSE",
        "DNS:www.example, DNS:alt.example, IP Address:192.0.2.1, email:ops@example.org, "
        "URI:https://www.example/",
        "TLS Web Server Authentication", "Digital Signature", "Subject Key Identifier"},
       // NOLINTEND(bugprone-suspicious-missing-comma)
       {"Certificate Sign"}},
      {"self-signed CA with a path length",
       "self-sign --label x --subject 'CN=Sub CA' --ca-constraint --path-len 1",
       {"CA:TRUE, pathlen:1", "Certificate Sign, CRL Sign"},
       {"CA:FALSE"}},
      {"self-sign without extension options stays a CA",
       "self-sign --label x --subject 'CN=Plain'",
       {"CA:TRUE", "Certificate Sign"},
       {"Extended Key Usage"}},
      {"key usage given",
       "self-sign --label x --subject CN=k.example --ext-key-usage clientAuth "
       "--key-usage digitalSignature,keyAgreement",
       {"Digital Signature, Key Agreement", "TLS Web Client Authentication"},
       {"Key Encipherment"}},
      {"rsa:2048",
       "self-sign --label x --subject CN=r.example --key-type rsa:2048 --san DNS:r.example",
       {"Public-Key: (2048 bit)", "Digital Signature, Key Encipherment"},
       {}},
      {"ec:P-384", "self-sign --label x --subject CN=e.example --key-type ec:P-384", {"NIST CURVE: P-384"}, {}},
      {"ed25519", "self-sign --label x --subject CN=d.example --key-type ed25519", {"ED25519"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ok(c.command);
    // The record is deleted at the end of each pass, so every case can use the label x again, but
    // x.pem stays on disk, hence --force from the second case on.
    ok("export --label x --out x.pem --force");
    const std::string t = text("x.pem");
    for (const std::string& s : c.present) EXPECT_NE(t.find(s), std::string::npos) << s << "\n" << t;
    for (const std::string& s : c.absent) EXPECT_EQ(t.find(s), std::string::npos) << s << "\n" << t;
    ok("delete --label x");
  }

  // The self-signed server certificate is what a TLS client accepts once it trusts it.
  ok("self-sign --label www --subject CN=www.example --san DNS:www.example --ext-key-usage serverAuth");
  ok("export --label www --out www.pem");
  int status = 0;
  // The two -no-CA options keep the machine's own trust store out of the answer. The certificate
  // is passed both as the anchor and as the one to check, so success depends on its own extensions
  // and names alone.
  const std::string said = shell(
      "openssl verify -no-CApath -no-CAstore -CAfile www.pem -purpose sslserver -x509_strict "
      "-verify_hostname www.example www.pem",
      &status);
  EXPECT_EQ(status, 0) << said;

  // Each of these is wrong in the arguments themselves, which the tool answers with status 2.
  // Status 1 is what the tests here expect when the arguments are well formed but the data leads
  // to a refusal or a bad verdict, such as a revoked certificate.
  const struct {
    const char* name;
    std::string args;
    const char* message;
  } refusals[] = {
      {"unknown SAN type", "--san FTP:x.example", "--san"},
      {"bad IP address", "--san IP:300.1.1.1", "--san"},
      {"unknown key usage", "--key-usage signEverything", "--key-usage"},
      {"unknown extended key usage", "--ext-key-usage serverAuthh", "--ext-key-usage"},
      {"path length of a leaf", "--path-len 2", "--path-len needs --ca-constraint"},
      {"key type", "--key-type rsa:1024", "--key-type"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    ToolResult res = run("self-sign --label bad --subject CN=bad.example " + r.args + d_);
    EXPECT_EQ(res.status, 2) << res;
    EXPECT_NE(res.err.find(r.message), std::string::npos) << res;
  }
}

TEST_F(ToolLifecycle, SignCopiesTheRequestedExtensionsUnlessTold) {
  makeCA();
  // An IPv6 address has colons of its own, so just the first colon of "IP:2001:db8::1" ends the
  // type. openssl writes the address out in full, which is why the search below is for
  // 2001:DB8:0:0:0:0:0:1.
  ok("request --label r --subject CN=r.example --san DNS:r.example,IP:2001:db8::1 "
     "--ext-key-usage serverAuth,clientAuth --out r.csr");
  const std::string req = shell("openssl req -in r.csr -noout -text");
  EXPECT_NE(req.find("DNS:r.example, IP Address:2001:DB8:0:0:0:0:0:1"), std::string::npos) << req;
  // All cases sign the same request, so the differences come from the options of sign. The
  // searches use "DNS:r.example" with its prefix because the subject, also r.example, stays in the
  // text even where the alternative names are not copied.
  const struct {
    const char* name;
    std::string options;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {"copied", "", {"DNS:r.example", "TLS Web Server Authentication, TLS Web Client Authentication", "CA:FALSE"}, {}},
      {"not copied", "--no-copy-extensions", {"CA:FALSE"}, {"Alternative Name", "Extended Key Usage"}},
      {"the command line wins",
       "--ext-key-usage codeSigning --san DNS:other.example",
       {"Code Signing", "DNS:other.example"},
       {"DNS:r.example", "TLS Web Server"}},
      {"a CA with a path length",
       "--ca-constraint --path-len 0 --no-copy-extensions",
       {"CA:TRUE, pathlen:0", "Certificate Sign, CRL Sign"},
       {}},
  };
  // Four signatures over one request must give four serials; a repeated one would leave the set
  // with three entries and fail the count after the loop.
  std::set<std::string> serials;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolResult r = ok("sign --ca ca --request r.csr --out out.pem --force --json " + c.options);
    const std::string t = text("out.pem");
    for (const std::string& s : c.present) EXPECT_NE(t.find(s), std::string::npos) << s << "\n" << t;
    for (const std::string& s : c.absent) EXPECT_EQ(t.find(s), std::string::npos) << s << "\n" << t;
    // Both key identifiers are expected in every case, also with --no-copy-extensions: they do not
    // depend on what the request asked for.
    EXPECT_NE(t.find("Subject Key Identifier"), std::string::npos) << t;
    EXPECT_NE(t.find("Authority Key Identifier"), std::string::npos) << t;
    const std::string serial = first(jsonStrings(r.out, "serial"));
    EXPECT_EQ(serial.size(), 32u) << serial;  // 16 bytes
    serials.insert(serial);
  }
  EXPECT_EQ(serials.size(), 4u);
}

TEST_F(ToolLifecycle, RevokedCertificatesValidateAsRevoked) {
  makeCA(3);  // the oldest format: the CRL record grows with every entry
  // a, b and c are revoked below in three different ways; d is left alone as the control that must
  // stay valid.
  for (const char* l : {"a", "b", "c", "d"}) issue(l, "--san DNS:" + std::string(l) + ".example");
  // openssl prints "serial=" and the hex digits, and cut keeps what follows the equals sign.
  shell("openssl x509 -in c.pem -noout -serial | cut -d= -f2 > c.serial");
  std::string serialOfC = readFile(dir_.file("c.serial"));
  // Drops the newline at the end of the file; left in, it would split the revoke command in two
  // before its --reason option.
  serialOfC.pop_back();

  // The reason column holds what validate must report, which can differ from what was typed:
  // SUPERSEDED in capitals comes back as superseded, and a missing --reason as unspecified.
  const struct {
    const char* name;
    std::string target;
    std::string reason;  // as validate reports it
    std::string label;   // to validate
  } cases[] = {
      {"by label, key compromise", "--label a --reason keyCompromise", "keyCompromise", "a"},
      {"by file, no reason", "--cert b.pem", "unspecified", "b"},
      {"by serial, superseded", "--serial " + serialOfC + " --reason SUPERSEDED", "superseded", "c"},
  };
  int64_t number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolResult r = ok("revoke --ca ca --json " + c.target);
    // Every revocation issues a CRL with the next number, so the three cases expect 1, 2 and 3.
    // The comma in the searched string keeps 1 from matching a number such as 10.
    EXPECT_NE(r.out.find("\"crlNumber\":" + std::to_string(++number) + ","), std::string::npos) << r;
    // Uses run() and not ok(), because a revoked certificate makes validate end with status 1. The
    // reason is checked twice, in the JSON on stdout and in the sentence on stderr.
    ToolResult v = run("validate --json --label " + c.label + d_);
    EXPECT_EQ(v.status, 1) << v;
    EXPECT_EQ(first(jsonStrings(v.out, "verdict")), "revoked") << v;
    EXPECT_EQ(first(jsonStrings(v.out, "revocationReason")), c.reason) << v;
    EXPECT_NE(v.err.find("revoked (certificate revoked, reason " + c.reason + ")"), std::string::npos) << v;
  }
  EXPECT_EQ(run("validate --label d" + d_).status, 0);

  // Once more: nothing changes; a certificate of another issuer is refused.
  ToolResult again = ok("revoke --ca ca --label a --json");
  EXPECT_NE(again.out.find("\"changed\":false"), std::string::npos) << again;
  ok("self-sign --label other --subject CN=Other");
  // 'other' signed itself, so its issuer is not 'ca', and a CRL of 'ca' could not speak for it.
  ToolResult foreign = run("revoke --ca ca --label other" + d_);
  EXPECT_EQ(foreign.status, 1) << foreign;
  EXPECT_NE(foreign.err.find("was not issued by 'ca'"), std::string::npos) << foreign;
  // Three argument errors: a reason that revoke does not take, a serial that is not hexadecimal,
  // and two targets named at once.
  EXPECT_EQ(run("revoke --ca ca --label d --reason removeFromCRL" + d_).status, 2);
  EXPECT_EQ(run("revoke --ca ca --serial 12xz" + d_).status, 2);
  EXPECT_EQ(run("revoke --ca ca --label d --serial 01" + d_).status, 2);

  // The CRL written out says the same to openssl verify; one CRL record only.
  ToolResult gen = ok("gen-crl --ca ca --days 7 --out ca.crl --json");
  // Number 4 shows that the repeated and the refused revocations used up no CRL number: three real
  // ones took 1 to 3 and gen-crl takes the next. The three entries are a, b and c.
  EXPECT_NE(gen.out.find("\"crlNumber\":4,\"entries\":3"), std::string::npos) << gen;
  for (const char* l : {"a", "b", "c", "d"}) {
    SCOPED_TRACE(l);
    int status = 0;
    const std::string said = shell(std::string("openssl verify -no-CApath -no-CAstore -CAfile ca.pem -crl_check ") +
                                       "-CRLfile ca.crl " + l + ".pem",
                                   &status);
    // Compares two truths, so openssl has to accept d and has to reject the other three.
    EXPECT_EQ(status == 0, std::string(l) == "d") << said;
  }
  const std::string crl = shell("openssl crl -in ca.crl -noout -text");
  EXPECT_NE(crl.find("Key Compromise"), std::string::npos) << crl;
  EXPECT_NE(crl.find("Superseded"), std::string::npos) << crl;
  // After three revocations and a gen-crl there is still a single record, so later CRLs replace
  // the stored one.
  EXPECT_EQ(jsonStrings(ok("list --table crls --json").out, "label"), std::vector<std::string>{"ca crl"});
}

TEST_F(ToolLifecycle, RenewalReplacesTheRecordAndKeepsItsFlags) {
  makeCA();
  issue("web", "--san DNS:web.example,DNS:www.web.example --ext-key-usage serverAuth");
  // Both flags are set before the renewal so that the loop can check that they pass to the new
  // certificate.
  ok("default --set web");
  ok("trust --label web --on");
  // Returns the serial stored under a label, by pairing the n-th label with the n-th serial of the
  // listing. This holds as long as every record prints one of each. An unknown label gives an
  // empty string, as the map creates the entry on lookup.
  auto record = [&](const std::string& label) {
    const ToolResult r = ok("list --table keys --json");
    const std::vector<std::string> labels = jsonStrings(r.out, "label");
    const std::vector<std::string> serials = jsonStrings(r.out, "serial");
    std::map<std::string, std::string> byLabel;
    for (size_t i = 0; i < labels.size() && i < serials.size(); ++i) byLabel[labels[i]] = serials[i];
    return byLabel[label];
  };
  auto publicKey = [&](const std::string& pem) { return shell("openssl x509 -in " + pem + " -noout -pubkey"); };

  // Both passes renew the same record, so the second starts from the certificate that the first
  // one brought in, and names, usages and flags have to survive two renewals.
  const struct {
    const char* name;
    std::string options;
    bool sameKey;
  } cases[] = {{"new key", "", false}, {"key kept", "--reuse-key", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = record("web");
    ok("export --label web --out before.pem --force");
    // No subject, names or usages are given: the checks on the request below show that they are
    // taken over from the stored certificate.
    ok("request --renew web --out renew.csr --force " + c.options);
    const std::string req = shell("openssl req -in renew.csr -noout -text");
    EXPECT_NE(req.find("Subject: CN = web.example"), std::string::npos) << req;
    EXPECT_NE(req.find("DNS:web.example, DNS:www.web.example"), std::string::npos) << req;
    EXPECT_NE(req.find("TLS Web Server Authentication"), std::string::npos) << req;
    ok("sign --ca ca --request renew.csr --out renewed.pem --force");
    ToolResult r = ok("receive --cert renewed.pem --json");
    EXPECT_NE(r.out.find("\"action\":\"renewed\""), std::string::npos) << r;
    ok("export --label web --out after.pem --force");
    // The serial must change in both cases, as the certificate is a new one; the public key stays
    // the same just with --reuse-key. The listing that follows shows that the record was replaced
    // and not added beside the old one.
    EXPECT_NE(record("web"), before);
    EXPECT_EQ(publicKey("after.pem") == publicKey("before.pem"), c.sameKey);
    EXPECT_EQ(jsonStrings(ok("list --table keys --json").out, "label"), (std::vector<std::string>{"ca", "web"}));
    const ToolResult show = ok("show --label web");
    EXPECT_NE(show.out.find("Flags:        trusted, default key"), std::string::npos) << show;
    EXPECT_NE(show.out.find("Private key:  yes"), std::string::npos) << show;
    EXPECT_EQ(ok("list --table requests --json").out.find("\"label\""), std::string::npos);  // the request is gone
    EXPECT_EQ(run("validate --label web --purpose serverAuth --hostname www.web.example" + d_).status, 0);
    ok("verify");  // the stored key decrypts and is the certificate's
  }

  // A self-signed record renews itself: new serial, same subject and names.
  ok("self-sign --label self --subject CN=self.example --san DNS:self.example --ext-key-usage serverAuth");
  const std::string before = record("self");
  // A self-sign without extension options normally makes a CA, as the first test shows. Here
  // "ca":false must come out, so the renewal takes the extensions of the old certificate and not
  // that default.
  ToolResult renewed = ok("self-sign --renew self --json");
  EXPECT_NE(renewed.out.find("\"ca\":false"), std::string::npos) << renewed;
  EXPECT_NE(record("self"), before);
  ok("export --label self --out self.pem");
  EXPECT_NE(text("self.pem").find("DNS:self.example"), std::string::npos);
  // 'web' was signed by 'ca', so it cannot renew itself and has to go through a request.
  ToolResult notSelf = run("self-sign --renew web" + d_);
  EXPECT_EQ(notSelf.status, 1) << notSelf;
  EXPECT_NE(notSelf.err.find("not self-signed"), std::string::npos) << notSelf;
  // An unknown label is found out by looking in the database, status 1; --reuse-key without
  // --renew is wrong as typed, status 2.
  EXPECT_EQ(run("request --renew nobody --out x.csr" + d_).status, 1);
  EXPECT_EQ(run("request --label x --subject CN=x --reuse-key --out x.csr" + d_).status, 2);
}

TEST_F(ToolLifecycle, PurposeAndHostVerdictsAgreeWithOpensslVerify) {
  makeCA();
  issue("server", "--san DNS:www.example,IP:192.0.2.7 --ext-key-usage serverAuth");
  issue("client", "--ext-key-usage clientAuth");
  issue("mail", "--san email:me@example.org --ext-key-usage emailProtection");
  issue("code", "--ext-key-usage codeSigning");
  // Each row asks the tool and openssl the same thing, and both must agree on yes or no. In the
  // last row the purpose and the host are both wrong, and the single verdict is wrong-purpose, so
  // the purpose takes precedence.
  const struct {
    const char* name;
    std::string options;  // of validate
    std::string verdict;
    std::string openssl;  // the same question to openssl verify ("" where it has none)
  } cases[] = {
      {"server for a server", "--label server --purpose serverAuth --hostname www.example", "valid",
       "-purpose sslserver -verify_hostname www.example server.pem"},
      {"server as a client", "--label server --purpose clientAuth", "wrong-purpose", "-purpose sslclient server.pem"},
      {"client as a server", "--label client --purpose serverAuth", "wrong-purpose", "-purpose sslserver client.pem"},
      {"client as a client", "--label client --purpose clientAuth", "valid", "-purpose sslclient client.pem"},
      {"another host", "--label server --hostname other.example", "hostname-mismatch",
       "-verify_hostname other.example server.pem"},
      {"its address", "--label server --ip 192.0.2.7", "valid", "-verify_ip 192.0.2.7 server.pem"},
      {"another address", "--label server --ip 192.0.2.8", "hostname-mismatch", "-verify_ip 192.0.2.8 server.pem"},
      {"mail for mail", "--label mail --purpose emailProtection", "valid", "-purpose smimesign mail.pem"},
      {"server for mail", "--label server --purpose emailProtection", "wrong-purpose", "-purpose smimesign server.pem"},
      {"code for code", "--label code --purpose codeSigning", "valid", ""},
      {"server for code", "--label server --purpose codeSigning", "wrong-purpose", ""},
      {"wrong purpose and host", "--label client --purpose serverAuth --hostname other.example", "wrong-purpose",
       "-purpose sslserver -verify_hostname other.example client.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolResult r = run("validate --json " + c.options + d_);
    EXPECT_EQ(r.status, c.verdict == "valid" ? 0 : 1) << r;
    EXPECT_EQ(first(jsonStrings(r.out, "verdict")), c.verdict) << r;
    if (c.openssl.empty()) continue;
    int status = 0;
    const std::string said = shell("openssl verify -no-CApath -no-CAstore -CAfile ca.pem " + c.openssl, &status);
    EXPECT_EQ(status == 0, c.verdict == "valid") << said;
    if (c.verdict != "valid") {
      // The tool's reason must occur word for word in openssl's message. Were the reason missing,
      // first() would give "(none)", which is not found there; an empty string would be found in
      // any text and hide the gap.
      EXPECT_NE(said.find(first(jsonStrings(r.out, "reason"))), std::string::npos) << said;
    }
  }
  EXPECT_EQ(run("validate --label server --purpose anything" + d_).status, 2);
  EXPECT_EQ(run("validate --label server --ip not-an-address" + d_).status, 2);
}

TEST_F(ToolLifecycle, FilesWithoutADatabaseAndPkcs12WithItsChain) {
  makeCA();
  issue("leaf", "--san DNS:leaf.example --ext-key-usage serverAuth");
  // A second password, different from the database's, so that mixing up the two password files
  // would show.
  writeFile(dir_.file("p12pw"), "transfer\n");
  ok("export --label leaf --format pkcs12 --chain --out leaf.p12 --pkcs12-password-file p12pw");
  const std::string bags = shell("openssl pkcs12 -in leaf.p12 -passin file:p12pw -nokeys -info");
  EXPECT_NE(bags.find("subject=CN = leaf.example"), std::string::npos) << bags;
  EXPECT_NE(bags.find("CN = Lifecycle CA"), std::string::npos) << bags;
  ok("gen-crl --ca ca --out ca.crl");
  // The order in mixed.pem is the order of the tables expected below: two certificates, a CRL, a
  // request. The leaf stands first because its hash and subject are compared with those of show.
  shell("cat leaf.pem ca.pem ca.crl leaf.csr > mixed.pem && openssl x509 -in leaf.pem -outform der -out leaf.der");

  // print needs no database and says what show says of the same objects.
  const ToolResult shown = ok("show --label leaf --json");
  // PEM and DER carry no record names, so no labels are expected. The PKCS #12 file yields one
  // label for its two certificates: the leaf has a name in it, the CA has none.
  const struct {
    const char* name;
    std::string args;
    std::vector<std::string> tables;
    std::vector<std::string> labels;
  } cases[] = {
      {"PEM of everything", "print mixed.pem --json", {"keys", "keys", "crls", "requests"}, {}},
      {"DER certificate", "print leaf.der --json", {"keys"}, {}},
      {"PKCS #12 with its chain", "print leaf.p12 --pkcs12-password-file p12pw --json", {"keys", "keys"}, {"leaf"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // d_ is left out on purpose: the command gets neither a database nor its password.
    ToolResult r = run(c.args);
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(jsonStrings(r.out, "table"), c.tables) << r;
    EXPECT_EQ(jsonStrings(r.out, "label"), c.labels) << r;
    EXPECT_EQ(first(jsonStrings(r.out, "sha256")), first(jsonStrings(shown.out, "sha256"))) << r;
    EXPECT_EQ(first(jsonStrings(r.out, "subject")), first(jsonStrings(shown.out, "subject"))) << r;
  }
  ToolResult asText = run("print leaf.pem");
  EXPECT_NE(asText.out.find("Subject: CN=leaf.example"), std::string::npos) << asText;
  EXPECT_EQ(run("print pw").status, 1);
  EXPECT_EQ(run("print leaf.p12 --pkcs12-password-file pw").status, 1);  // wrong password

  // Import keeps the chain's CA as a record without key, trusted only when told.
  const std::string d2 = " --db other --password-file pw";
  ASSERT_EQ(run("create" + d2).status, 0);
  ToolResult imported = run("import --pkcs12 leaf.p12 --pkcs12-password-file p12pw --json" + d2);
  ASSERT_EQ(imported.status, 0) << imported;
  // The leaf keeps the name stored in the file; the CA has none and is labelled with the common
  // name of its subject.
  EXPECT_EQ(jsonStrings(imported.out, "label"), (std::vector<std::string>{"leaf", "Lifecycle CA"})) << imported;
  ToolResult list = run("list --table keys --json" + d2);
  EXPECT_NE(list.out.find("\"label\":\"Lifecycle CA\",\"recordId\":2"), std::string::npos) << list;
  EXPECT_EQ(list.out.find("\"trusted\":true"), std::string::npos) << list;
  EXPECT_NE(list.out.find("\"hasPrivateKey\":false"), std::string::npos) << list;
  ToolResult clash = run("import --pkcs12 leaf.p12 --pkcs12-password-file p12pw" + d2);
  EXPECT_EQ(clash.status, 1) << clash;
  EXPECT_NE(clash.err.find("the label 'leaf' is in use"), std::string::npos) << clash;
  // A new label avoids the clash of the import before, so what is refused now is the certificate
  // itself.
  ToolResult trusted = run("import --label again --pkcs12 leaf.p12 --pkcs12-password-file p12pw --trusted --json" + d2);
  EXPECT_EQ(trusted.status, 1) << trusted;  // the same certificate is here already
  // A third, empty database takes the same file with --trusted. That validate then accepts the
  // leaf shows that the CA came in as its trust anchor.
  const std::string d3 = " --db third --password-file pw";
  ASSERT_EQ(run("create" + d3).status, 0);
  ASSERT_EQ(run("import --pkcs12 leaf.p12 --pkcs12-password-file p12pw --trusted" + d3).status, 0);
  EXPECT_EQ(run("validate --label leaf" + d3).status, 0);

  // The trusted bundle is what openssl verify takes as -CAfile.
  ok("self-sign --label second --subject 'CN=Second CA' --trusted");
  // An untrusted CA beside the two trusted ones: the count of 2 in the JSON and in the file shows
  // that it is left out, as is the leaf.
  ok("self-sign --label untrusted --subject 'CN=Not Trusted'");
  ToolResult bundle = ok("export --trusted --out ca-bundle.pem --json");
  EXPECT_NE(bundle.out.find("\"trusted\":2"), std::string::npos) << bundle;
  int status = 0;
  const std::string said = shell("openssl verify -no-CApath -no-CAstore -CAfile ca-bundle.pem leaf.pem", &status);
  EXPECT_EQ(status, 0) << said;
  EXPECT_EQ(shell("grep -c 'BEGIN CERTIFICATE' ca-bundle.pem"), "2\n");
  EXPECT_EQ(run("export --trusted --label ca --out x.pem" + d_).status, 2);
}

// A PKCS #12 file whose CA certificate cannot come in (another certificate
// holds its issuer and serial here) leaves nothing of the import behind.
TEST_F(ToolLifecycle, FailedPkcs12ImportLeavesNothing) {
  // Makes two CAs with the same name and serial 5 but different keys, then a leaf signed by the
  // second and packed together with it. set -e stops at the first openssl command that fails, so
  // "made" is printed just when every file exists. $ec stays unquoted because the shell has to
  // split it into separate options.
  ASSERT_NE(shell("set -e; ec='-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes'\n"
                  "for n in one two; do openssl req -x509 $ec -keyout $n.key -out $n.pem -days 30 -set_serial 5 "
                  "-subj '/CN=Twin CA' -addext basicConstraints=critical,CA:TRUE; done\n"
                  "openssl req $ec -keyout leaf.key -out leaf.csr -subj /CN=leaf.example\n"
                  "openssl x509 -req -in leaf.csr -CA two.pem -CAkey two.key -set_serial 9 -days 30 -out leaf.pem\n"
                  "openssl pkcs12 -export -inkey leaf.key -in leaf.pem -certfile two.pem -name leaf -passout pass:x "
                  "-out leaf.p12 >/dev/null 2>&1 && echo made")
                .find("made\n"),
            std::string::npos);
  writeFile(dir_.file("p12pw"), "x\n");
  ok("create");
  // Takes the issuer and serial that the CA inside leaf.p12 also has, so that the import must fail
  // on that certificate.
  ok("add --label one --cert one.pem");
  ToolResult r = run("import --pkcs12 leaf.p12 --pkcs12-password-file p12pw" + d_);
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_NE(r.err.find("Twin CA"), std::string::npos) << r;
  // The leaf by itself clashes with nothing, so its absence here shows that the import is undone
  // as a whole.
  EXPECT_EQ(jsonStrings(ok("list --json").out, "label"), std::vector<std::string>{"one"});
  // Without a friendly name the label is the subject's common name.
  ok("import --cert leaf.pem --key leaf.key");
  EXPECT_EQ(jsonStrings(ok("list --json").out, "label"), (std::vector<std::string>{"one", "leaf.example"}));
}

}  // namespace
}  // namespace zeftest
