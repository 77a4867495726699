// Small conversions of the toolkit.
#ifndef ZEF_ZEFUTILITY_H
#define ZEF_ZEFUTILITY_H
#pragma GCC visibility push(default)  // what this header declares is exported by libzef8cms_64.so

#include "zef/zefstring.h"

class ZEFUtility {
 public:
  // Host and network character forms; the same (UTF-8) on this platform.
  static ZEFString hostStringToNetString(const ZEFString& s) { return s; }
  static ZEFString netStringToHostString(const ZEFString& s) { return s; }
};

#pragma GCC visibility pop
#endif  // ZEF_ZEFUTILITY_H
