// Makes the databases of the whole-process benchmarks (scripts/bench): a new
// FILE database in one format holding the first N certificates that
// bench_make_bundle wrote to CERTDIR, labelled as add --bundle labels them
// ("bench cert <i>"), inserted in one batch so that the table is hashed once.
// Usage: bench_make_database CERTDIR N BASE FORMAT PASSWORD
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include "filedbmanager.h"
#include "zef/zefasn.h"
#include "zef/zefconnectinfo.h"

namespace {

// The decimal number text is, whole; -1 for any other text.
long number(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  return end == text || *end != '\0' || errno != 0 ? -1 : v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: bench_make_database CERTDIR N BASE FORMAT PASSWORD\n";
    return 2;
  }
  const std::string dir = argv[1];
  const long n = number(argv[2]);
  const std::string base = argv[3];
  const long format = number(argv[4]);
  if (n < 0 || (format != 3 && format != 4 && format != 6)) {
    std::cerr << "bench_make_database: N is a count and FORMAT one of 3, 4 and 6\n";
    return 2;
  }
  const ZEFPasswordEncryptor pw(argv[5], std::strlen(argv[5]));
  try {
    const int create = format == 3 ? ZEFDBConnectInfo::CreateV3 : ZEFDBConnectInfo::CreateV4;
    ZEFDBConnectInfo::FILE info(ZEFConstString(base), pw, create, ZEFDBConnectInfo::ReadWrite, ZEFConstString(".keydb"),
                                ZEFConstString(".reqdb"), ZEFConstString(".crldb"));
    info.setVersion6Requested(format == 6);
    FileDBManager m(info);
    m.beginBatch();
    for (long i = 0; i < n; ++i) {
      std::ifstream f(dir + "/der/" + std::to_string(i) + ".der", std::ios::binary);
      const std::string der((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      if (der.empty()) throw std::runtime_error("no certificate " + std::to_string(i) + " in " + dir);
      ZEFASNCertificate cert;
      ZEFASNUtility::setDEREncoding(cert, reinterpret_cast<const uint8_t*>(der.data()), der.size());
      ZEFASNKeyRecord r;
      r.setLabel(ZEFASNLabelString(ZEFString("bench cert " + std::to_string(i))));
      r.setCertificate(cert);
      m.insertKey(r);
    }
    m.endBatch(true);
  } catch (const std::exception& e) {
    std::cerr << "bench_make_database: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
