// Writes the certificates of the whole-process benchmarks (scripts/bench):
//   DIR/bundle.pem      N certificates, CN "bench cert <i>" (i from 0), PEM
//   DIR/extra.pem       one more certificate, CN "bench extra"
//   DIR/der/<i>.der     each certificate of the bundle alone, DER
//   DIR/certutil.batch  one "-A" line per certificate, for certutil -B
// Usage: bench_make_bundle DIR N
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "benchsupport.h"

namespace {

std::string pem(const std::string& der) {
  std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()));
  b64.resize(static_cast<size_t>(n));
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END CERTIFICATE-----\n";
}

void write(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << bytes;
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: bench_make_bundle DIR N\n";
    return 2;
  }
  const std::filesystem::path dir(argv[1]);
  const long n = zefbench::numberOr(argv[2], 0);
  if (n <= 0) {
    std::cerr << "bench_make_bundle: N must be positive\n";
    return 2;
  }
  try {
    std::filesystem::create_directories(dir / "der");
    std::string bundle, batch;
    for (long i = 0; i < n; ++i) {
      const std::string cn = "bench cert " + std::to_string(i);
      const std::string der = zefbench::certificateDER(100000 + uint64_t(i), cn);
      bundle += pem(der);
      const std::filesystem::path file = dir / "der" / (std::to_string(i) + ".der");
      write(file, der);
      batch += "-A -n \"" + cn + "\" -t \",,\" -i " + file.string() + "\n";
    }
    write(dir / "bundle.pem", bundle);
    write(dir / "certutil.batch", batch);
    const std::string extra = zefbench::certificateDER(99999, "bench extra");
    write(dir / "extra.pem", pem(extra));
    write(dir / "extra.der", extra);
  } catch (const std::exception& e) {
    std::cerr << "bench_make_bundle: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
