// print: what a certificate, request, CRL, bundle or PKCS #12 file holds, in the words and JSON fields of 'show',
// without a database.
#include <iostream>

#include "commands.h"
#include "passwordinput.h"
#include "pki.h"
#include "records.h"
#include "zef/zefasn.h"
#include "zef/zeferrors.h"

namespace zefkeydb {

namespace {

// Reads one file, finds out what it holds and turns each object into a RecordView for emitShown to
// print. A PKCS #12 password option sends the file straight to pkcs12Views; otherwise a PEM begin
// marker anywhere in it leads to pemViews, and the rest goes to derViews, which tries one kind
// after another. The readers return at least one view or throw, so emitShown is not called with an
// empty list.
constexpr const char* kSource = "./tools/zefkeydb/commands/print";

// The objects of a PEM text in file order; other blocks (keys) are named on stderr.
std::vector<RecordView> pemViews(const std::string& text, const std::string& path) {
  std::vector<RecordView> views;
  const std::string begin = "-----BEGIN ";
  // The search resumes one character past the last begin marker. The end line holds no such
  // marker, so a block is not found twice.
  for (size_t pos = text.find(begin); pos != std::string::npos; pos = text.find(begin, pos + 1)) {
    const size_t labelEnd = text.find("-----", pos + begin.size());
    if (labelEnd == std::string::npos) break;
    // For "-----BEGIN X509 CRL-----" this gives "X509 CRL".
    const std::string label = text.substr(pos + begin.size(), labelEnd - pos - begin.size());
    const std::string end = "-----END " + label + "-----";
    // The end line must carry the same label; a block closed under another label counts as
    // unterminated.
    const size_t stop = text.find(end, labelEnd);
    if (stop == std::string::npos) {
      // One cut-off block fails the whole command, including blocks before it that were read well,
      // so a truncated bundle is not shown as if it were complete.
      throw ToolException(kSource, __LINE__, zef_err::kPEM, "unterminated " + label + " block");
    }
    // Only this block goes to the decoder, so the first result belongs to it. The newline is added
    // because the cut ends at the last dash.
    const std::string block = text.substr(pos, stop + end.size() - pos) + "\n";
    std::vector<ZEFBuffer> der;
    if (label == "CERTIFICATE" || label == "TRUSTED CERTIFICATE" || label == "X509 CERTIFICATE") {
      der = ZEFASNUtility::decodePEM(block, label.c_str());
      if (!der.empty()) views.push_back(certificateView(der.front()));
    } else if (label == "CERTIFICATE REQUEST" || label == "NEW CERTIFICATE REQUEST") {
      der = ZEFASNUtility::decodePEM(block, label.c_str());
      if (!der.empty()) views.push_back(requestView(der.front()));
    } else if (label == "X509 CRL") {
      der = ZEFASNUtility::decodePEM(block, label.c_str());
      if (!der.empty()) views.push_back(crlView(der.front()));
    } else {
      std::cerr << "zefkeydb: " << path << ": a " << label << " block is not shown\n";
      // Skips the check below, which would take the empty der of an undecoded block for a failure.
      continue;
    }
    // The branches above add no view when decoding yields nothing; here that becomes an error, so
    // no block is dropped silently.
    if (der.empty()) throw ToolException(kSource, __LINE__, zef_err::kPEM, "a " + label + " block does not decode");
  }
  // A file with nothing but key blocks ends here, after its notices on stderr.
  if (views.empty()) {
    throw ToolException(kSource, __LINE__, zef_err::kPEM, "no certificate, request or CRL block in the file");
  }
  return views;
}

// The password file wins over the environment variable, and a prompt comes last. With no terminal
// either, it throws a usage error and does not wait for input.
ZEFPasswordEncryptor pkcs12Password(Context& c, const Options& o) {
  if (!o[opt::pkcs12PasswordFile].empty())
    return passwordFromFile(c, "--pkcs12-password-file", o[opt::pkcs12PasswordFile]);
  if (!o[opt::pkcs12PasswordEnv].empty()) return passwordFromEnv("--pkcs12-password-env", o[opt::pkcs12PasswordEnv]);
  if (canPrompt()) return promptPassword("PKCS #12 password: ");
  throw UsageError("a PKCS #12 file needs --pkcs12-password-file F or --pkcs12-password-env VAR");
}

std::vector<RecordView> pkcs12Views(Context& c, const std::string& bytes, const Options& o) {
  const PKCS12Contents contents = readPKCS12(bytes, pkcs12Password(c, o), false);
  std::vector<RecordView> views;
  if (contents.cert) {
    views.push_back(certificateView(derOf(contents.cert.get())));
    views.back().label = contents.friendlyName;
    // The key goes with the main certificate, so only this view is marked; the other certificates
    // below keep what certificateView set.
    views.back().hasPrivateKey = static_cast<bool>(contents.key);
  }
  for (const CertPtr& other : contents.others) {
    views.push_back(certificateView(derOf(other.get())));
    views.back().label = friendlyNameOf(other.get());
  }
  if (views.empty()) {
    throw ToolException(kSource, __LINE__, zef_err::kASNMissing, "the PKCS #12 file holds no certificate");
  }
  return views;
}

// A DER object: a certificate, a request, a CRL, else a PKCS #12 file.
std::vector<RecordView> derViews(Context& c, const std::string& bytes, const Options& o) {
  const ZEFBuffer der(bytes.data(), bytes.size());
  // A view function that throws ZEFException means "another kind", so the order only decides which
  // is tried first. Exceptions of other types are not caught and end the command.
  for (RecordView (*view)(const ZEFBuffer&) : {certificateView, requestView, crlView}) {
    try {
      return {view(der)};
    } catch (const ZEFException&) {
      // not that kind
    }
  }
  // Tried last, as this is the one kind that may have to ask for a password.
  if (isPKCS12(bytes)) return pkcs12Views(c, bytes, o);
  throw ToolException(kSource, __LINE__, zef_err::kDERMalformed,
                      "not a certificate, request, CRL or PKCS #12 file (PEM or DER)");
}

int run(Context& c, const Options& o) {
  if (o.positional.empty()) throw UsageError("'print' needs a FILE");
  const std::string path = o.positional.front();
  c.step("print", path);
  const std::string bytes = readInputFile(path);
  if (bytes.empty()) throw ToolException(kSource, __LINE__, zef_err::kDERMalformed, "the file is empty");
  std::vector<RecordView> views;
  // A given password option settles the kind: the contents are not searched for PEM markers first.
  if (!o[opt::pkcs12PasswordFile].empty() || !o[opt::pkcs12PasswordEnv].empty()) {
    views = pkcs12Views(c, bytes, o);
  } else if (bytes.find("-----BEGIN ") != std::string::npos) {
    views = pemViews(bytes, path);
  } else {
    views = derViews(c, bytes, o);
  }
  emitShown(c, o, Json::object().set("file", path), views);
  return 0;
}

}  // namespace

extern const CommandDecl printCommand{
    "print",
    "print FILE [--pkcs12-password-file F | --pkcs12-password-env VAR]",
    "describe a certificate, request, CRL, bundle or PKCS #12 file, without a database",
    {&opt::pkcs12PasswordFile, &opt::pkcs12PasswordEnv},
    "\nFILE is PEM (any number of certificates, requests and CRLs) or DER (a certificate, request,\n"
    "CRL or PKCS #12 file). No database is opened.\n"
    "  --pkcs12-password-file F, --pkcs12-password-env VAR\n"
    "                        password of a PKCS #12 file; else asked for on a terminal\n",
    1,
    run,
    true};

}  // namespace zefkeydb
