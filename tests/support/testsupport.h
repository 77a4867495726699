// Helpers shared by the test suites.
#ifndef ZEF_TESTS_TESTSUPPORT_H
#define ZEF_TESTS_TESTSUPPORT_H

#include <string>
#include <vector>

namespace zeftest {

// A fresh directory under $TMPDIR (or /tmp), removed with its content when
// the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs a shell command; returns its exit status (-1 when it did not run).
// The output goes to *out when given, else it is discarded.
int runCommand(const std::string& command, std::string* out = nullptr);

std::string readFile(const std::string& path);
// The report lines of a check-only repair worded as the repair itself words
// what it did ("would drop" -> "dropped", ...), to compare the two runs.
std::string repairLinesAsDone(std::string lines);
void writeFile(const std::string& path, const std::string& bytes);
bool fileExists(const std::string& path);
// The positive count the environment variable holds (ZEF_LOAD_OPS=5000, for
// a longer run by hand); fallback when it is unset or holds anything else.
int countFromEnv(const char* name, int fallback);

// Test material made with the openssl command into dir (cached per dir):
// a self-signed CA certificate and key, a leaf signed by it, a request and a
// CRL of the CA. Paths of the PEM files.
struct Pki {
  std::string caCert, caKey, leafCert, leafKey, request, requestKey, crl;
};
Pki makePki(const std::string& dir);

// Reads the DER of the first PEM block with the label from a file.
std::string pemFileToDER(const std::string& path, const std::string& label);

}  // namespace zeftest

#endif  // ZEF_TESTS_TESTSUPPORT_H
