// Built-in settings of the toolkit, fixed at build time.
#ifndef ZEF_ZEFDEFAULTS_H
#define ZEF_ZEFDEFAULTS_H

#include "zef/zefpassword.h"

class ZEFDBDefaults {
 public:
  // The 10-byte logical database password that stands in for a password a
  // FILE connection does not give (the CMake setting ZEF_DEFAULT_DB_PASSWORD).
  // A database made with it is not protected by a secret.
  static const ZEFPasswordEncryptor& defaultDBPassword();
};

#endif  // ZEF_ZEFDEFAULTS_H
