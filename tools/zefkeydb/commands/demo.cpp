// demo: a demonstration database in DIR (default ./demo), then info and list.
#include <sys/stat.h>

#include <filesystem>
#include <iostream>

#include "commands.h"
#include "passwordinput.h"
#include "pki.h"
#include "records.h"
#include "zef/zefasn.h"
#include "zef/zeferrors.h"
#include "zef/zefexception.h"

namespace zefkeydb {

namespace {

// Builds a small database with a server record, a pending request and a CRL, or shows the one
// already there. The key file decides: if it exists, nothing is created and the kept password file
// or the caller's password option opens it. Otherwise the password is settled first, because
// creating the database and encrypting both private keys need it. The server's key and certificate
// are used again to issue the CRL, so that step must follow the server's. Both paths end by
// printing info and list through the same adjusted options.
constexpr const char* kSource = "./tools/zefkeydb/commands/demo";

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

int run(Context& c, const Options& o) {
  const std::string dir = o.positional.empty() ? "./demo" : o.positional.front();
  c.step("make directory", dir);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw ToolException(kSource, __LINE__, zef_err::kFileCreate, "cannot make the directory", ec.value());
  const std::string base = dir + "/demo";
  const std::string passwordFile = dir + "/demo.password";
  // info and list of the demo database, as the user would ask for them.
  Options show = o;
  // show is a copy, so the caller's options stay as they were. Password options the caller gave
  // are kept in it; only the database path is replaced here.
  show.set(opt::db, base);

  if (fileExists(base + kKeySuffix)) {
    if (!o.hasPasswordOption()) {
      // Without a password option, the file written when the demo was created is the only source
      // of the password this command looks at.
      if (!fileExists(passwordFile)) {
        throw ToolException(kSource, __LINE__, zef_err::kFileExists,
                            "a demo database exists in " + dir + " but " + passwordFile + " does not");
      }
      show.set(opt::passwordFile, passwordFile);
    }
    std::cout << "A demo database already exists in " << dir << "; showing it.\n\n";
    auto db = openDatabase(c, show, false);
    printInfo(c, show, *db);
    std::cout << "\n";
    printList(c, show, *db);
    return 0;
  }

  // No database is here yet: a password or request file left from an
  // earlier demo belongs to nothing and is replaced.
  c.allowOverwrite(true);
  ZEFPasswordEncryptor password;
  if (o.hasPasswordOption()) {
    password = databasePassword(c, o, true);
  } else {
    std::string text = randomPasswordText(24);
    c.step("write", passwordFile);
    std::string line = text + "\n";
    writeOutputFile(c, passwordFile, line, true);
    chmod(passwordFile.c_str(), 0600);
    // text must stay intact until both the file's line and the encryptor have been made from it;
    // only then are the two plain strings wiped.
    password = ZEFPasswordEncryptor(text.data(), text.size());
    wipe(text);
    wipe(line);
    std::cout << "The database password is kept in " << passwordFile << " (mode 0600).\n";
    show.set(opt::passwordFile, passwordFile);
  }

  Database db(c, base, password, o[opt::wait]);
  db.create(6);
  std::cout << "Created " << base << " (format " << db.version() << ").\n";
  ZEFDBManager& m = db.manager();

  if (fileExists(kSystemBundle)) {
    // The bundle is an extra: a ZEFException from adding it is reported, and the demo goes on with
    // its own records.
    try {
      BundleSummary s = addBundle(db, kSystemBundle, true, true);
      std::cout << "Added the machine's CA bundle " << kSystemBundle << ": " << s.added << " added, " << s.skipped
                << " skipped (already present), " << s.refused << " refused.\n";
    } catch (const ZEFException& e) {
      std::cout << "The machine's CA bundle was not added: " << describeException(c, e) << "\n";
    }
  } else {
    std::cout << "No CA bundle at " << kSystemBundle << "; skipped.\n";
  }

  c.step("self-sign 'demo server' in", db.keyFile());
  NamePtr serverName = parseSubject("CN=demo.example,O=Zef Demo");
  KeyPtr serverKey = generateKey("ec:P-256");
  CertPtr serverCert = makeSelfSigned(serverKey.get(), serverName.get(), 365);
  ZEFASNKeyRecord server;
  server.setLabel(labelObject("demo server"));
  server.setFlags(ZEFASNKeyRecord::Trusted);
  server.setCertificate(certificateFromDER(derOf(serverCert.get())));
  server.setPrivateKey(encryptKey(serverKey.get(), password));
  m.insertKey(server);
  std::cout << "Added a self-signed server certificate with its key: 'demo server'.\n";

  db.ensureKeyPairTable();
  c.step("request 'demo request' in", db.keyPairFile());
  NamePtr requestName = parseSubject("CN=pending.demo.example,O=Zef Demo");
  KeyPtr requestKey = generateKey("ec:P-256");
  ReqPtr req = makeRequest(requestKey.get(), requestName.get());
  ZEFASNKeyPairRecord pending;
  pending.setLabel(labelObject("demo request"));
  ZEFASNUtility::setDEREncoding(pending.getKeyPair().getRequest(), derOf(req.get()));
  pending.getKeyPair().getPrivateKey() = encryptKey(requestKey.get(), password);
  // The manager is fetched again after ensureKeyPairTable, so the insert does not rest on the
  // reference m taken before that call.
  db.manager().insertKeyPair(pending);
  const std::string requestFile = dir + "/demo-request.pem";
  c.step("write request", requestFile);
  // Made from the same request object as the record, so the file and the record hold the same
  // request.
  writeOutputFile(c, requestFile, ZEFASNUtility::encodePEM(derOf(req.get()), "CERTIFICATE REQUEST"), false);
  std::cout << "Added a pending request: 'demo request' (also in " << requestFile << ").\n";

  db.ensureCRLTable();
  c.step("add CRL 'demo CRL' to", db.crlFile());
  // The CRL is issued with the key and certificate of 'demo server', which is why both are still
  // held here.
  CRLPtr crl = makeCRL(serverKey.get(), serverCert.get(), 30);
  ZEFASNCRLRecord crlRecord;
  crlRecord.setLabel(labelObject("demo CRL"));
  ZEFASNCertificateList list;
  ZEFASNUtility::setDEREncoding(list, derOf(crl.get()));
  crlRecord.setCRL(list);
  db.manager().insertCRL(crlRecord);
  std::cout << "Added a CRL issued by 'demo server': 'demo CRL'.\n\n";

  printInfo(c, show, db);
  std::cout << "\n";
  printList(c, show, db);
  // The hint repeats the password file found in show: the generated one, or one the caller named.
  // With another kind of password option nothing is added.
  std::cout << "\nTry: zefkeydb list --db " << base
            << (show[opt::passwordFile].empty() ? std::string() : " --password-file " + show[opt::passwordFile])
            << "\n";
  return 0;
}

}  // namespace

extern const CommandDecl demoCommand{
    "demo", "demo [DIR]", "a demonstration database in DIR (default ./demo), then info and list", {}, "", 1, run, true};

}  // namespace zefkeydb
