// The toolkit core library: everything a plug-in or host compiles against.
#ifndef ZEF_ZEF_H
#define ZEF_ZEF_H
#pragma GCC visibility push(default)  // what this header declares is exported by libzef8cms_64.so

#include "zef/zefasn.h"
#include "zef/zefbuffer.h"
#include "zef/zefconnectinfo.h"
#include "zef/zefcrypto.h"
#include "zef/zefdbmanager.h"
#include "zef/zefdbrepair.h"
#include "zef/zefdefaults.h"
#include "zef/zeferrors.h"
#include "zef/zefexception.h"
#include "zef/zeffile.h"
#include "zef/zeflibrary.h"
#include "zef/zefmutex.h"
#include "zef/zefpassword.h"
#include "zef/zefstring.h"
#include "zef/zeftrace.h"
#include "zef/zefutility.h"

#pragma GCC visibility pop
#endif  // ZEF_ZEF_H
