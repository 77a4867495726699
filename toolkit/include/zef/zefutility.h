// Small conversions of the toolkit.
#ifndef ZEF_ZEFUTILITY_H
#define ZEF_ZEFUTILITY_H

#include "zef/zefstring.h"

class ZEFUtility {
 public:
  // Host and network character forms; the same (UTF-8) on this platform.
  static ZEFString hostStringToNetString(const ZEFString& s) { return s; }
  static ZEFString netStringToHostString(const ZEFString& s) { return s; }
};

#endif  // ZEF_ZEFUTILITY_H
