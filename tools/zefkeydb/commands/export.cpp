// export: write a certificate, request or CRL (and a key, encrypted) to a file.
#include <algorithm>
#include <iostream>

#include "commands.h"
#include "passwordinput.h"
#include "pki.h"
#include "records.h"
#include "validation.h"
#include "zef/zefasn.h"
#include "zef/zeferrors.h"

namespace zefkeydb {

namespace {

// Turns one labelled record, or all trusted certificates, into a file. For a label, most option
// checks come first; then the database is opened, the record's DER encoding is fetched from its
// table, and the output is built in memory as DER, PEM or PKCS #12. The file is written in one
// call at the end, so a failure while building leaves it untouched. The trusted export is a
// separate path that walks the key table. A private key goes out only after being encrypted again
// under a transfer password.
constexpr const char* kSource = "./tools/zefkeydb/commands/export";

const FlagOption kWithKey{"with-key", "--with-key            also the private key, encrypted"};
const FlagOption kChain{"chain", "--chain               also the chain from the database"};

// export --trusted: every trusted certificate of the keys table, one PEM bundle.
int exportTrusted(Context& c, const Options& o) {
  auto db = openDatabase(c, o, false);
  c.step("export the trusted certificates of", db->keyFile());
  std::string bytes;
  int64_t count = 0;
  forEachKey(db->manager(), [&](ZEFASNKeyRecord& r) {
    if ((r.getFlags() & ZEFASNKeyRecord::Trusted) == 0) return;
    bytes += ZEFASNUtility::encodePEM(r.getCertificate().getEncoded(), "CERTIFICATE");
    ++count;
  });
  // Checked before the output is written, so a database without trusted records leaves no empty
  // bundle behind.
  if (count == 0) failNoRecord("no key record is trusted");
  c.step("export the trusted certificates to", o[opt::out]);
  writeOutputFile(c, o[opt::out], bytes, false);
  Json j = Json::object();
  j.set("action", "exported");
  j.set("table", "keys");
  // Null, as the bundle belongs to no single record; the field is still set so that both kinds of
  // export report it.
  j.set("label", Json());
  j.set("file", o[opt::out]);
  j.set("format", "pem");
  j.set("withKey", false);
  j.set("chain", Json());
  j.set("trusted", count);
  emit(c, o, j, "exported " + std::to_string(count) + " trusted certificates to " + o[opt::out] + "\n");
  return 0;
}

int run(Context& c, const Options& o) {
  require(o[opt::out], "--out FILE", o);
  const std::string format = o[opt::format].value_or("pem");
  if (format != "pem" && format != "der" && format != "pkcs12") {
    throw UsageError("--format: '" + format + "' is not one of pem, der, pkcs12");
  }
  // Handled before --label is required, since this form takes none. The format has its default by
  // now, so an explicit --format pem passes as well.
  if (o[opt::trusted]) {
    if (!o[opt::label].empty() || o[kWithKey] || o[kChain] || format != "pem" || o[opt::table]) {
      throw UsageError(
          "--trusted writes a PEM bundle of certificates; it takes no --label, --with-key, --chain, "
          "--table or other --format");
    }
    return exportTrusted(c, o);
  }
  require(o[opt::label], "--label L", o);
  // DER output is the bytes of one object, with no place for a key or a chain beside it. PEM
  // blocks can follow one another, and PKCS #12 is a container.
  if (format == "der" && o[kWithKey]) throw UsageError("--with-key needs --format pem or pkcs12");
  if (o[kChain] && format == "der") throw UsageError("--chain needs --format pem or pkcs12");
  auto db = openDatabase(c, o, false);
  ZEFDBManager& m = db->manager();
  const Table t = tableOfLabel(m, o);
  c.step("export " + quoted(o[opt::label]) + " to", o[opt::out]);
  ZEFBuffer der;
  const char* pemLabel = "CERTIFICATE";
  // Points into keyRec or pairRec, which are therefore declared at this level and must live until
  // the key is decrypted. It stays null for a CRL and for a key record without a private key.
  const ZEFASNEncryptedPrivateKeyInfo* storedKey = nullptr;
  std::unique_ptr<ZEFASNKeyRecord> keyRec;
  std::unique_ptr<ZEFASNKeyPairRecord> pairRec;
  std::unique_ptr<ZEFASNCRLRecord> crlRec;
  if (t == Table::Keys) {
    keyRec = keyByLabel(m, o[opt::label]);
    der = keyRec->getCertificate().getEncoded();
    if (keyRec->hasPrivateKey()) storedKey = &keyRec->getPrivateKey();
  } else if (t == Table::Requests) {
    pairRec = keyPairByLabel(m, o[opt::label]);
    der = pairRec->getKeyPair().getRequest().getEncoded();
    pemLabel = "CERTIFICATE REQUEST";
    storedKey = &pairRec->getKeyPair().getPrivateKey();
  } else {
    crlRec = crlByLabel(m, o[opt::label]);
    der = crlRec->getCRL().getEncoded();
    pemLabel = "X509 CRL";
  }
  // These two checks wait until here because the table is known only after the label has been
  // looked up.
  if (format == "pkcs12" && t != Table::Keys) throw UsageError("--format pkcs12 needs a record of the keys table");
  if (o[kChain] && t != Table::Keys) throw UsageError("--chain needs a record of the keys table");
  // PKCS #12 output implies the key, so the check below also ensures that storedKey is set when
  // that branch dereferences it.
  const bool withKey = o[kWithKey] || format == "pkcs12";
  if (withKey && storedKey == nullptr) {
    throw ToolException(kSource, __LINE__, zef_err::kASNMissing,
                        "the record " + quoted(o[opt::label]) + " has no private key");
  }
  std::string bytes;
  // Counts the certificate itself. A chain of leaf, intermediate and root has size 3: the loops
  // start at index 1 and add two certificates, and 3 is reported. An empty chain is reported as 1.
  size_t chainLength = 1;
  if (format == "der") {
    bytes.assign(reinterpret_cast<const char*>(der.getData()), der.getLength());
  } else if (format == "pem") {
    bytes = ZEFASNUtility::encodePEM(der, pemLabel);
    if (o[kChain]) {
      // The chain as validation builds it from the database, the certificate
      // itself first; also when it does not validate (then said on stderr).
      const Validation v = validateCertificate(m, keyRec->getCertificate(), now());
      for (size_t i = 1; i < v.chain.size(); ++i) bytes += ZEFASNUtility::encodePEM(v.chain[i].der, "CERTIFICATE");
      chainLength = v.chain.empty() ? 1 : v.chain.size();
      if (!v.valid()) {
        std::cerr << "zefkeydb: warning: the chain of " << quoted(o[opt::label]) << " does not validate: " << v.verdict
                  << " (" << v.reason << ")\n";
      }
    }
    if (withKey) {
      // The stored key is under the database password. It is decrypted and encrypted again under
      // the transfer password, so the file can have a password of its own.
      KeyPtr key = decryptKey(*storedKey, db->password());
      ZEFPasswordEncryptor pw = transferPassword(c, o, db->password(), true);
      bytes += ZEFASNUtility::encodePEM(encryptKey(key.get(), pw).getEncoded(), "ENCRYPTED PRIVATE KEY");
    }
  } else {
    std::vector<CertPtr> chain;
    if (o[kChain]) {
      const Validation v = validateCertificate(m, keyRec->getCertificate(), now());
      for (size_t i = 1; i < v.chain.size(); ++i) chain.push_back(toX509(v.chain[i].der));
      chainLength = v.chain.empty() ? 1 : v.chain.size();
      if (!v.valid()) {
        std::cerr << "zefkeydb: warning: the chain of " << quoted(o[opt::label]) << " does not validate: " << v.verdict
                  << " (" << v.reason << ")\n";
      }
    }
    // These are borrowed pointers: chain owns the certificates and must outlive the writePKCS12
    // call.
    std::vector<X509*> chainPointers;
    chainPointers.reserve(chain.size());
    // The loop's c hides the Context only within this statement; transferPassword below gets the
    // Context again.
    for (const CertPtr& c : chain) chainPointers.push_back(c.get());
    KeyPtr key = decryptKey(*storedKey, db->password());
    ZEFPasswordEncryptor pw = transferPassword(c, o, db->password(), true);
    // The temporary from toX509 lives until the end of the full expression, so its pointer stays
    // valid throughout the call.
    bytes = writePKCS12(key.get(), toX509(der).get(), o[opt::label], pw, chainPointers);
  }
  // withKey is true exactly when the output holds a private key; the trusted export passes false.
  writeOutputFile(c, o[opt::out], bytes, withKey);
  Json j = Json::object();
  j.set("action", "exported");
  j.set("table", tableName(t));
  j.set("label", o[opt::label]);
  j.set("file", o[opt::out]);
  j.set("format", format);
  j.set("withKey", withKey);
  // Null means that --chain was not given, which differs from 1, a chain of the certificate alone.
  j.set("chain", o[kChain] ? Json(static_cast<int64_t>(chainLength)) : Json());
  emit(c, o, j,
       "exported " + quoted(o[opt::label]) + " from " + tableName(t) + " to " + o[opt::out] + " (" + format +
           (withKey ? ", with encrypted key" : "") +
           (o[kChain] ? ", chain of " + std::to_string(chainLength) + " certificates" : "") + ")\n");
  return 0;
}

}  // namespace

extern const CommandDecl exportCommand{
    "export",
    "export --db BASE (--label L | --trusted) --out FILE [--format pem|der|pkcs12] [--with-key] [--chain] "
    "[--table T] [--force]",
    "write a certificate, request or CRL (and a key, encrypted) to a file",
    {&opt::db, &opt::label, &opt::out, &opt::format, &kWithKey, &opt::table, &kChain, &opt::pkcs12PasswordFile,
     &opt::pkcs12PasswordEnv, &opt::trusted, &opt::force},
    "\n  --format F            pem (default), der or pkcs12\n"
    "  --with-key            also the private key (pem: encrypted PKCS #8; pkcs12)\n"
    "  --chain               pem: the certificate followed by its chain from the database;\n"
    "                        pkcs12: the chain's CA certificates in the file\n"
    "  --trusted             instead of --label: every trusted certificate as one PEM bundle\n"
    "  --force               replace FILE when it exists\n"
    "  --pkcs12-password-file F, --pkcs12-password-env VAR\n"
    "                        password of the PKCS #12 file or of the encrypted key; else asked for\n"
    "                        on a terminal, else the database password\n",
    0,
    run,
    false};

}  // namespace zefkeydb
