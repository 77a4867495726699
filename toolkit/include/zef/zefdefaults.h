// Built-in settings of the toolkit, fixed at build time.
#ifndef ZEF_ZEFDEFAULTS_H
#define ZEF_ZEFDEFAULTS_H
#pragma GCC visibility push(default)  // what this header declares is exported by libzef8cms_64.so

#include "zef/zefpassword.h"

class ZEFDBDefaults {
 public:
  // The 10-byte logical database password that stands in for a password a
  // FILE connection does not give (the CMake setting ZEF_DEFAULT_DB_PASSWORD).
  // A database made with it is not protected by a secret.
  static const ZEFPasswordEncryptor& defaultDBPassword();
};

#pragma GCC visibility pop
#endif  // ZEF_ZEFDEFAULTS_H
