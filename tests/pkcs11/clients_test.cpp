// The module with the programs people run: pkcs11-tool, p11tool, p11-kit,
// gnutls-serv, with openssl and gnutls-cli as the other side.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "tokenfixture.h"
#include "toolrunner.h"

namespace zeftest {
namespace {

// Runs outside programs against the module through the shell, in a temporary work directory, and
// checks their exit codes and what they print. Signatures and ciphertexts cross between the module
// and openssl, so each side is tested by an independent one. For TLS, a gnutls-serv in the
// background takes its key and certificate from the token while openssl and gnutls-cli connect to
// it. Tests whose programs are not installed are skipped.
bool have(const std::string& program) { return runCommand("command -v " + program) == 0; }

// Adds to the token fixture a way to run commands with the module's configuration in their
// environment. runClient is public because TlsServer, which is no subclass, starts its server
// through it; the rest is for the tests.
class ClientTest : public TokenTest {
 public:
  // Starts a client in the background (the command ends with &).
  void runClient(const std::string& command) { client(command); }

 protected:
  // The base goes first, and a skip here keeps the test body from running. Programs that only one
  // test needs, such as gnutls-cli, are looked for in that test.
  void SetUp() override {
    TokenTest::SetUp();
    if (!have("pkcs11-tool") || !have("p11tool") || !have("gnutls-serv")) {
      GTEST_SKIP() << "opensc and gnutls-bin are not installed (scripts/install-deps)";
    }
  }
  // A client of the module, in the work directory, with the configuration.
  int client(const std::string& command, std::string* out = nullptr) {
    // Input comes from /dev/null, so a tool that asks for something meets the end of file instead
    // of waiting. When the command ends with &, the whole list from cd on goes to the background,
    // and the result says nothing about the client.
    return runCommand("cd '" + work_.path() + "' && ZEFKEYDB_PKCS11_CONF='" + work_.file("pkcs11.conf") + "' " +
                          clientEnvironment() + command + " </dev/null",
                      out);
  }
  std::string tool11(const std::string& args) {
    return std::string("pkcs11-tool --module ") + ZEF_PKCS11_MODULE + " " + args;
  }
  // Reads the identifier of the certificate in this process, as the hex text that --id takes; the
  // signing tests use it to pick the private key, which carries the same one. Closing the session
  // matters: when the last one closes, PKCS #11 ends the login, so the login of the next call is
  // not met with "already logged in".
  std::string idOf(const std::string& label) {
    CK_SESSION_HANDLE s = open();
    EXPECT_EQ(login(s), CKR_OK);
    std::string id = hexOf(attribute(s, object(s, label, CKO_CERTIFICATE), CKA_ID));
    p11->C_CloseSession(s);
    return id;
  }
  // The quotes keep the password one shell word, and the space at the end lets callers append
  // further options directly.
  static std::string pin() { return std::string("--login --pin '") + KeyDatabase::kPassword + "' "; }
};

TEST_F(ClientTest, Pkcs11ToolListsSlotsAndObjectsAndRefusesAWrongPin) {
  std::string out;
  ASSERT_EQ(client(tool11("--list-slots"), &out), 0) << out;
  EXPECT_NE(out.find("token label        : shop"), std::string::npos) << out;
  EXPECT_NE(out.find("login required"), std::string::npos);
  ASSERT_EQ(client(tool11("--list-objects " + pin()), &out), 0) << out;
  EXPECT_NE(out.find("ID:         " + idOf("web")), std::string::npos) << out;
  EXPECT_NE(out.find("label:      shop ca"), std::string::npos);
  EXPECT_NE(out.find("Private Key Object; EC_EDWARDS"), std::string::npos);
  // A wrong PIN has to show in the exit code as well as in the text.
  EXPECT_NE(client(tool11("--list-objects --login --pin wrong"), &out), 0);
  EXPECT_NE(out.find("CKR_PIN_INCORRECT"), std::string::npos) << out;
}

TEST_F(ClientTest, Pkcs11ToolSignaturesVerifyWithOpenSSL) {
  writeFile(work_.file("data"), "what the client signs\n");
  // The bare 32 bytes of the digest, as input for the mechanisms that do no hashing themselves.
  mustRun(work_.path(), "openssl dgst -sha256 -binary data > data.sha256");
  for (const char* label : {"ec", "rsa", "ed"}) {
    // The public key is taken from the certificate, so a signature that verifies also shows that
    // the private key belongs to that certificate.
    mustRun(work_.path(), "openssl x509 -in '" + db_->certificates[label] + "' -pubkey -noout > " + label + ".pub");
  }
  // The raw mechanisms (ECDSA, RSA-PKCS, RSA-PKCS-PSS) sign the digest they are given.
  struct Case {
    const char* label;
    const char* options;  // of pkcs11-tool --sign
    const char* input;
    const char* verify;  // openssl, with the signature in sig
  };
  // PKCS #11 returns an ECDSA signature as r and s side by side while openssl expects a DER
  // sequence, hence --signature-format openssl on the ec rows. The PSS rows name a salt of 32
  // bytes, the length of a SHA-256 digest. Ed25519 takes the message itself and not a digest, so
  // its row verifies data with -rawin.
  const Case cases[] = {
      {"ec", "-m ECDSA-SHA256 --signature-format openssl", "data", "dgst -sha256 -verify ec.pub -signature sig data"},
      {"ec", "-m ECDSA-SHA384 --signature-format openssl", "data", "dgst -sha384 -verify ec.pub -signature sig data"},
      {"ec", "-m ECDSA-SHA512 --signature-format openssl", "data", "dgst -sha512 -verify ec.pub -signature sig data"},
      {"ec", "-m ECDSA --signature-format openssl", "data.sha256",
       "pkeyutl -verify -pubin -inkey ec.pub -in data.sha256 -sigfile sig"},
      {"rsa", "-m SHA256-RSA-PKCS", "data", "dgst -sha256 -verify rsa.pub -signature sig data"},
      {"rsa", "-m SHA384-RSA-PKCS", "data", "dgst -sha384 -verify rsa.pub -signature sig data"},
      {"rsa", "-m SHA512-RSA-PKCS", "data", "dgst -sha512 -verify rsa.pub -signature sig data"},
      {"rsa", "-m RSA-PKCS", "data.sha256",
       "pkeyutl -verify -pubin -inkey rsa.pub -in data.sha256 -sigfile sig -pkeyopt rsa_padding_mode:pkcs1"},
      {"rsa", "-m SHA256-RSA-PKCS-PSS", "data",
       "dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -verify rsa.pub -signature sig data"},
      {"rsa", "-m RSA-PKCS-PSS --hash-algorithm SHA256 --mgf MGF1-SHA256", "data.sha256",
       "pkeyutl -verify -pubin -inkey rsa.pub -in data.sha256 -sigfile sig -pkeyopt digest:sha256 "
       "-pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32"},
      {"ed", "-m EDDSA", "data", "pkeyutl -verify -pubin -inkey ed.pub -rawin -in data -sigfile sig"},
  };
  for (const Case& c : cases) {
    std::string out;
    // An ASSERT, because after a failed signing the file sig could still hold the signature of the
    // case before.
    ASSERT_EQ(
        client(tool11(pin() + "--sign --id " + idOf(c.label) + " " + c.options + " -i " + c.input + " -o sig"), &out),
        0)
        << c.options << "\n"
        << out;
    EXPECT_EQ(runCommand("cd '" + work_.path() + "' && openssl " + c.verify, &out), 0) << c.options << "\n" << out;
  }
}

TEST_F(ClientTest, Pkcs11ToolDecryptsWhatOpenSSLEncrypted) {
  mustRun(work_.path(), "openssl x509 -in '" + db_->certificates["rsa"] + "' -pubkey -noout > rsa.pub");
  writeFile(work_.file("secret"), "a session key");
  // The OAEP hash and the MGF1 hash are both named here and again in the decryption; if either
  // differed between the two sides, the padding check would fail.
  mustRun(work_.path(),
          "openssl pkeyutl -encrypt -pubin -inkey rsa.pub -in secret -out ct -pkeyopt "
          "rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256");
  std::string out;
  ASSERT_EQ(client(tool11(pin() + "--decrypt -m RSA-PKCS-OAEP --hash-algorithm SHA256 --mgf MGF1-SHA256 --id " +
                          idOf("rsa") + " -i ct -o plain"),
                   &out),
            0)
      << out;
  EXPECT_EQ(readFile(work_.file("plain")), "a session key");
}

TEST_F(ClientTest, WriteObjectMakesARecordTheToolLists) {
  // The object is written to a copy, so the fixture's database keeps its records.
  copyDatabase(db_->base, work_.file("copy"));
  writeFile(work_.file("pw"), KeyDatabase::kPassword);
  writeConfig(work_.file("copy") + " copy\n");
  // The private key is thrown away: only a certificate is imported, as for a partner whose key one
  // never has.
  mustRun(work_.path(),
          "openssl req -x509 -newkey rsa:2048 -nodes -keyout /dev/null -subj /CN=partner -days 30 "
          "-out partner.pem 2>/dev/null");
  std::string out;
  ASSERT_EQ(client(tool11(pin() + "--write-object partner.pem --type cert --label 'partner ca'"), &out), 0) << out;
  // Listed with the command line tool and not through the module, which shows that the record
  // reached the database file.
  const std::string json = mustRun(work_.path(), tool() + " list --db copy --password-file pw --json");
  std::vector<std::string> labels = jsonStrings(json, "label");
  EXPECT_NE(std::find(labels.begin(), labels.end(), "partner ca"), labels.end()) << json;
}

TEST_F(ClientTest, P11toolAndP11KitFindTheToken) {
  std::string out;
  ASSERT_EQ(client(std::string("p11tool --provider ") + ZEF_PKCS11_MODULE + " --list-tokens", &out), 0) << out;
  EXPECT_NE(out.find("token=shop"), std::string::npos) << out;
  ASSERT_EQ(client(std::string("p11tool --provider ") + ZEF_PKCS11_MODULE + " --login --set-pin '" +
                       KeyDatabase::kPassword + "' --list-privkeys 'pkcs11:token=shop'",
                   &out),
            0)
      << out;
  EXPECT_NE(out.find("object=web;type=private"), std::string::npos) << out;
  // Registered through a module file, as p11-kit's proxy and every GnuTLS
  // program find it. p11-kit reads no user configuration as root: then it
  // runs as nobody, who must be able to read the files.
  std::string asUser;
  if (getuid() == 0) {
    if (!have("setpriv")) GTEST_SKIP() << "setpriv is needed to run p11-kit as another user";
    asUser = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    // Run as the other user, this also fails when a directory on the way to the module is closed
    // to nobody.
    if (runCommand(asUser + "test -r " + std::string(ZEF_PKCS11_MODULE)) != 0) {
      GTEST_SKIP() << "nobody cannot read the module in this build directory";
    }
    // nobody must be able to pass through both directories before the files in them can be opened.
    for (const std::string& path : {work_.path(), dir_->path()}) chmod(path.c_str(), 0755);
    chmod((db_->base + ".keydb").c_str(), 0644);
  }
  // mkdir makes one level at a time, so the parents come first.
  for (const char* d : {".config", ".config/pkcs11", ".config/pkcs11/modules"}) mkdir(work_.file(d).c_str(), 0755);
  writeFile(work_.file(".config/pkcs11/modules/zefkeydb.module"), std::string("module: ") + ZEF_PKCS11_MODULE + "\n");
  // HOME points p11-kit at the .config directory made above instead of the one of the user running
  // the tests.
  ASSERT_EQ(client(asUser + "env HOME='" + work_.path() + "' p11-kit list-modules", &out), 0) << out;
  EXPECT_NE(out.find("library-manufacturer: zefkeydb"), std::string::npos) << out;
  EXPECT_NE(out.find("token: shop"), std::string::npos) << out;
  // And p11-kit's proxy module hands it to a client that knows only the proxy.
  std::string proxy;
  ASSERT_EQ(runCommand("pkg-config p11-kit-1 --variable proxy_module", &proxy), 0);
  // Cuts the newline that pkg-config prints, which would otherwise end the shell command in the
  // middle. If the output is empty or only newlines, npos + 1 is 0 and everything is erased.
  proxy.erase(proxy.find_last_not_of('\n') + 1);
  ASSERT_EQ(client(asUser + "env HOME='" + work_.path() + "' pkcs11-tool --module " + proxy + " --list-slots", &out), 0)
      << out;
  EXPECT_NE(out.find("token label        : shop"), std::string::npos) << out;
}

// The port in the zeroed address is 0, so the kernel picks an unused one, which getsockname then
// reads back. The socket is closed again so that the server can bind the port itself.
int freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// gnutls-serv with its certificate and key as pkcs11: URIs, in the background
// until the object goes.
class TlsServer {
 public:
  // The shell writes its own process number and then becomes gnutls-serv through exec, which keeps
  // the number, so the pid file names the server itself. The URIs stand in double quotes because
  // the shell would end the command at their semicolons, and the space in the PIN is
  // percent-encoded as a URI needs. Files and port belong to one object, so two servers in a row
  // do not meet.
  TlsServer(ClientTest& test, const TempDir& dir, const std::string& object)
      : pidFile_(dir.file(object + ".pid")), log_(dir.file(object + ".log")), port_(freePort()) {
    const std::string uri = "pkcs11:token=shop;object=" + object;
    test.runClient("sh -c 'echo $$ > " + pidFile_ + "; exec gnutls-serv --provider " + std::string(ZEF_PKCS11_MODULE) +
                   " --x509certfile \"" + uri + ";type=cert\" --x509keyfile \"" + uri +
                   ";type=private?pin-value=open%20sesame\" -p " + std::to_string(port_) + " >" + log_ + " 2>&1' &");
    // Gives the server 200 tries 50 ms apart, about 10 s, and then returns either way; the test
    // asks up() itself and shows the log.
    for (int i = 0; i < 200 && !up(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~TlsServer() {
    // Without a pid file the shell never got to the server, and there is nothing to stop.
    if (fileExists(pidFile_)) kill(std::stoi(readFile(pidFile_)), SIGTERM);
  }
  // Also false while the log does not exist yet, since grep then fails too.
  bool up() const { return runCommand("grep -q 'listening on IPv4' '" + log_ + "'") == 0; }
  std::string log() const { return fileExists(log_) ? readFile(log_) : std::string(); }
  std::string port() const { return std::to_string(port_); }

 private:
  std::string pidFile_, log_;
  int port_;
};

TEST_F(ClientTest, GnutlsServHandshakesWithTheDatabasesKeysAndTheToolStaysFree) {
  if (!have("gnutls-cli")) GTEST_SKIP() << "gnutls-cli is not installed";
  // The database's EC server key, and an RSA one (RSA-PSS in TLS 1.3).
  copyDatabase(db_->base, work_.file("shop"));
  writeFile(work_.file("pw"), KeyDatabase::kPassword);
  writeConfig(work_.file("shop") + "\n");
  const std::string db = " --db shop --password-file pw ";
  mustRun(work_.path(),
          tool() + " request" + db + "--label rsaweb --subject CN=localhost --key-type rsa:2048 " + "--out rsaweb.csr");
  mustRun(work_.path(), tool() + " sign" + db + "--ca 'shop ca' --request rsaweb.csr --out rsaweb.pem --days 30");
  mustRun(work_.path(), tool() + " receive" + db + "--cert rsaweb.pem");
  const std::string ca = db_->certificates["shop ca"];
  for (const char* object : {"web", "rsaweb"}) {
    SCOPED_TRACE(object);
    // Lives for one pass of the loop, so the server for web is told to stop before the one for
    // rsaweb starts.
    TlsServer server(*this, work_, object);
    ASSERT_TRUE(server.up()) << server.log();
    std::string out;
    // The second handshake comes after the renames and shows that the running server copes with
    // changed files.
    for (int round = 0; round < 2; ++round) {
      // Without -verify_return_error, s_client would carry on after a certificate it cannot
      // verify.
      ASSERT_EQ(runCommand("openssl s_client -connect 127.0.0.1:" + server.port() + " -CAfile '" + ca +
                               "' -verify_return_error -verify_hostname localhost </dev/null",
                           &out),
                0)
          << out << server.log();
      EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
      // The server keeps no hold: the tool changes the database while it runs.
      if (round == 0) {
        // Renamed there and back, so the next object's pass finds the label ec again. The served
        // key itself is not touched.
        mustRun(work_.path(), tool() + " rename" + db + "--label ec --to ec2 --wait 0");
        mustRun(work_.path(), tool() + " rename" + db + "--label ec2 --to ec --wait 0");
      }
    }
    ASSERT_EQ(runCommand("gnutls-cli --x509cafile '" + ca + "' -p " + server.port() + " localhost </dev/null", &out), 0)
        << out;
    EXPECT_NE(out.find("The certificate is trusted"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace zeftest
