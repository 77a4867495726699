// The machine's CA bundle through 'add --bundle', and the demo.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <utility>

#include "toolrunner.h"

namespace zeftest {
namespace {

constexpr const char* kBundle = "/etc/ssl/certs/ca-certificates.crt";

// Subject (RFC 4514, UTF-8) and SHA-1 fingerprint of every certificate in
// a PEM file, as libcrypto computes them.
std::set<std::pair<std::string, std::string>> subjectsAndFingerprints(const std::string& path) {
  std::set<std::pair<std::string, std::string>> result;
  std::string text = readFile(path);
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  // Reads one certificate per pass and ends when no further one can be read.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    BIO* out = BIO_new(BIO_s_mem());
    // Without the ESC_MSB flag, bytes above 127 stay as UTF-8 instead of being escaped as \C3\A9
    // and the like, which is the form compared with the tool's JSON.
    X509_NAME_print_ex(out, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    long n = BIO_get_mem_data(out, &data);
    // data points into the BIO's own memory and has no closing NUL, so it is copied by length
    // before the BIO is freed.
    std::string subject(data, static_cast<size_t>(n));
    BIO_free(out);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    X509_digest(cert, EVP_sha1(), md, &len);
    char hex[4];
    std::string fp;
    // A SHA-1 digest of 20 bytes gives 20 pairs of digits and 19 colons, 59 characters.
    for (unsigned i = 0; i < len; ++i) {
      (void)std::snprintf(hex, sizeof hex, i == 0 ? "%02X" : ":%02X", md[i]);  // fits: 3 characters
      fp += hex;
    }
    // Being a set, the result holds a certificate that occurs twice in the file only once.
    result.emplace(subject, fp);
    X509_free(cert);
  }
  BIO_free(bio);
  return result;
}

std::set<std::pair<std::string, std::string>> listed(const std::string& json) {
  std::vector<std::string> subjects = jsonStrings(json, "subject");
  std::vector<std::string> sha1 = jsonStrings(json, "sha1");
  std::set<std::pair<std::string, std::string>> result;
  // Pairs the two lists by position. Stopping at the shorter one avoids reading past its end; the
  // check below then reports the uneven lengths.
  for (size_t i = 0; i < subjects.size() && i < sha1.size(); ++i) result.emplace(subjects[i], sha1[i]);
  EXPECT_EQ(subjects.size(), sha1.size());
  return result;
}

TEST(ToolBundle, AddsTheMachineBundleAsOpenSSLSeesIt) {
  if (!fileExists(kBundle)) GTEST_SKIP() << "no " << kBundle;
  TempDir dir;
  ToolRunner tool(dir);
  writeFile(dir.file("pw"), "bundle password\n");
  const std::string db = " --db db --password-file pw";
  ASSERT_EQ(tool.run("create" + db).status, 0);
  // Computed with libcrypto alone, so the tool's answers are held against an independent reading
  // of the same file.
  const auto expected = subjectsAndFingerprints(kBundle);
  ASSERT_FALSE(expected.empty());

  ToolResult add = tool.run(std::string("add --json --trusted --bundle ") + kBundle + db);
  ASSERT_EQ(add.status, 0) << add;
  // The count is that of distinct certificates, since repeats have already fallen together in the
  // expected set.
  EXPECT_NE(add.out.find("\"added\":" + std::to_string(expected.size())), std::string::npos) << add;
  EXPECT_NE(add.out.find("\"refused\":0"), std::string::npos) << add;

  // A second time everything is already there.
  ToolResult again = tool.run(std::string("add --json --bundle ") + kBundle + db);
  ASSERT_EQ(again.status, 0) << again;
  EXPECT_NE(again.out.find("\"added\":0,"), std::string::npos) << again;

  ToolResult verify = tool.run("verify" + db);
  EXPECT_EQ(verify.status, 0) << verify;
  ToolResult list = tool.run("list --json --table keys" + db);
  ASSERT_EQ(list.status, 0) << list;
  // Comparing whole sets finds missing and surplus entries as well as a subject or fingerprint
  // written differently.
  EXPECT_EQ(listed(list.out), expected);
}

// Runs the demo with no one to answer prompts, then uses the password file it leaves to open the
// demo database, and runs it a second time over the existing result.
TEST(ToolDemo, RunsUnattendedAndKeepsItsPassword) {
  TempDir dir;
  ToolRunner tool(dir);
  ToolResult demo = tool.run("demo d");
  ASSERT_EQ(demo.status, 0) << demo;
  for (const char* part : {"demo server", "demo request", "demo CRL", "d/demo.password"}) {
    EXPECT_NE(demo.out.find(part), std::string::npos) << part << "\n" << demo;
  }
  struct stat st {};
  ASSERT_EQ(stat(dir.file("d/demo.password").c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The password must not show up in the output. Looking for the first 24 characters leaves out
  // whatever follows them, such as a line end. An empty password file would fail here too, as an
  // empty text is found at position 0.
  EXPECT_EQ(demo.out.find(readFile(dir.file("d/demo.password")).substr(0, 24)), std::string::npos);

  ToolResult verify = tool.run("verify --db d/demo --password-file d/demo.password");
  EXPECT_EQ(verify.status, 0) << verify;
  // Meeting its own earlier result is no error for the demo: it says so and exits with 0.
  ToolResult again = tool.run("demo d");
  EXPECT_EQ(again.status, 0) << again;
  EXPECT_NE(again.out.find("already exists"), std::string::npos) << again;
}

}  // namespace
}  // namespace zeftest
