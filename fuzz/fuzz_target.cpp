// One libFuzzer target; ZEF_FUZZ_TARGET names the entry of fuzz_entries.h.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_entries.h"

namespace {

// Resolves the compiled-in target name once, on the first input, then passes each input to that
// entry's run function.
const zeffuzz::Target& target() {
  static const zeffuzz::Target* t = zeffuzz::findTarget(ZEF_FUZZ_TARGET);
  // An unknown name stops the run at the first input.
  if (t == nullptr) {
    (void)std::fprintf(stderr, "no fuzz entry named %s\n", ZEF_FUZZ_TARGET);
    std::abort();
  }
  return *t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  target().run(data, size);
  // Refused inputs return 0 too, so libFuzzer may still add them to the corpus.
  return 0;
}
