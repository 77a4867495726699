// One libFuzzer target over a table image or a record slot; ZEF_FUZZ_TARGET
// names the entry of table_entries.h.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "table_entries.h"

namespace {

const zeftablefuzz::Target& target() {
  static const zeftablefuzz::Target* t = zeftablefuzz::findTarget(ZEF_FUZZ_TARGET);
  if (t == nullptr) {
    (void)std::fprintf(stderr, "no table fuzz entry named %s\n", ZEF_FUZZ_TARGET);
    std::abort();
  }
  return *t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  target().run(data, size);
  return 0;
}
