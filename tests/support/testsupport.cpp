/*
 * Runs shell commands, reads and writes whole files and prepares key material for the tests.
 * makePki builds on mustRun, which builds on runCommand: the status comes back as a number,
 * mustRun turns a non-zero one into an exception carrying the output, and makePki chains such
 * calls so that later steps use the files of earlier ones. Set-up trouble is thrown as
 * std::runtime_error, while runCommand leaves the status for its caller to judge. Calls share
 * nothing but the files on disk and the environment.
 */
#include "testsupport.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <sys/wait.h>
#include <unistd.h>

namespace zeftest {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zeftest.XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable copy that ends in NUL.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  // The overload with an error_code reports a failed removal there instead of throwing out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

int runCommand(const std::string& command, std::string* out) {
  // The redirection binds to the last command of a list only; a caller that wants it for all of "a
  // && b" puts the list in parentheses.
  std::string full = command + (out != nullptr ? " 2>&1" : " >/dev/null 2>&1");
  FILE* p = popen(full.c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  size_t n;
  // Reading to the end before pclose keeps a command with much output from blocking on a full
  // pipe.
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
    if (out != nullptr) out->append(buf, n);
  }
  int status = pclose(p);
  if (status == -1) return -1;
  // A death by signal is told as shells tell it: signal 9 gives 128 + 9 = 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  // An empty file sets the failbit of ss, but str() still gives the empty string.
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool fileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

int countFromEnv(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  // The whole text must be a number from 1 to INT_MAX: "5000" gives 5000, while "50x", "0" and
  // "-3" give the fallback. errno was cleared first because strtol sets it on overflow and never
  // resets it.
  return *end == '\0' && errno == 0 && v > 0 && v <= INT_MAX ? static_cast<int>(v) : fallback;
}

namespace {
void mustRun(const std::string& cmd) {
  std::string out;
  if (runCommand(cmd, &out) != 0) throw std::runtime_error("command failed: " + cmd + "\n" + out);
}
}  // namespace

Pki makePki(const std::string& dir) {
  Pki p;
  p.caCert = dir + "/ca.pem";
  p.caKey = dir + "/ca.key";
  p.leafCert = dir + "/leaf.pem";
  p.leafKey = dir + "/leaf.key";
  p.request = dir + "/req.pem";
  p.requestKey = dir + "/req.key";
  p.crl = dir + "/ca.crl";
  // The CRL comes from the last step below, so its presence stands for the whole set.
  if (fileExists(p.crl)) return p;
  const std::string d = "'" + dir + "'";
  mustRun("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d + "/ca.key -out " + d +
          "/ca.pem -days 3650 -subj '/O=Zef Test/CN=Zef Test CA'" +
          " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
  mustRun("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d + "/leaf.key -out " + d +
          "/leaf.csr -subj '/O=Zef Test/CN=leaf.example'");
  // Needs the CA pair and the leaf.csr of the two steps before. Serial 4097 is 0x1001.
  mustRun("openssl x509 -req -in " + d + "/leaf.csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -set_serial 4097" +
          " -days 365 -out " + d + "/leaf.pem");
  mustRun("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d + "/req.key -out " + d +
          "/req.pem -subj '/O=Zef Test/CN=pending.example'");
  // A minimal CA database for 'openssl ca -gencrl'.
  mustRun("cd " + d + " && : > index.txt && echo 1000 > crlnumber && printf '%s\\n' '[ca]' 'default_ca=z' '[z]'" +
          " 'database=index.txt' 'crlnumber=crlnumber' 'default_md=sha256' 'default_crl_days=30' > ca.cnf" +
          " && openssl ca -config ca.cnf -gencrl -keyfile ca.key -cert ca.pem -out ca.crl");
  return p;
}

std::string pemFileToDER(const std::string& path, const std::string& label) {
  std::string text = readFile(path);
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  std::string result;
  while (PEM_read_bio(bio, &name, &header, &data, &len) == 1) {
    bool match = label == name;
    if (match) result.assign(reinterpret_cast<char*>(data), static_cast<size_t>(len));
    // PEM_read_bio allocates all three anew for each block, so they are freed on every pass, match
    // or not.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (match) break;
  }
  BIO_free(bio);
  if (result.empty()) throw std::runtime_error("no " + label + " block in " + path);
  return result;
}

std::string repairLinesAsDone(std::string s) {
  const std::pair<const char*, const char*> words[] = {{"would put back", "put back"},
                                                       {"would remove ", "removed "},
                                                       {"would be ", ""},
                                                       {"would drop ", "dropped "},
                                                       {"would keep ", "kept "}};
  for (const auto& w : words) {
    // Ends because no replacement contains the phrase it replaces: "would drop 2" becomes "dropped
    // 2" and is not found again.
    for (size_t at; (at = s.find(w.first)) != std::string::npos;) s.replace(at, std::strlen(w.first), w.second);
  }
  return s;
}

}  // namespace zeftest
