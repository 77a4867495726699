// Settings fixed at build time.
#include "zef/zefdefaults.h"

#ifndef ZEF_DEFAULT_DB_PASSWORD
#error "ZEF_DEFAULT_DB_PASSWORD must be defined by the build"
#endif

namespace {
constexpr char kDefaultDBPassword[] = ZEF_DEFAULT_DB_PASSWORD;
static_assert(sizeof kDefaultDBPassword == 11, "the built-in database password is 10 bytes");
}  // namespace

const ZEFPasswordEncryptor& ZEFDBDefaults::defaultDBPassword() {
  // Never destroyed, so that it stays usable while other libraries run
  // their exit-time destructors.
  static const ZEFPasswordEncryptor* password =
      new ZEFPasswordEncryptor(kDefaultDBPassword, sizeof kDefaultDBPassword - 1);
  return *password;
}
