// The repair entry that a database plug-in may export (as "zefdbfl_repair").
//
// Given one table file and its password, it brings back a table that a
// process killed in the middle of a change left unopenable: the old record
// of an interrupted update is put back from its journal, a kept copy of an
// interrupted rewrite is restored, whole valid slots past the header's count
// are kept and a partly appended slot after them is dropped, a database hash
// left stale by an interrupted in-place write is recomputed (only when the
// header hash proves the password and every slot decodes). Journals and
// copies are checked against the table before any byte of them is used. It
// never runs by itself when a table is connected.
//
// Each change (or, with kZEFDBRepairCheckOnly, each change it would make)
// and each problem it cannot mend is reported as one line. The result is 0
// when the table opens afterwards (with kZEFDBRepairCheckOnly: when it would
// open after a repair, which changes exactly what the lines say), else the
// database error code that stops it (574016 for a wrong password, 574010
// when the file is held, ...).
#ifndef ZEF_ZEFDBREPAIR_H
#define ZEF_ZEFDBREPAIR_H

class ZEFPasswordEncryptor;
class ZEFAlgorithmFactory;

using ZEFDBRepairReport = void (*)(void* context, const char* line);
using ZEFDBRepairFunction = long (*)(const char* tableFile, const ZEFPasswordEncryptor* password, int flags,
                                     ZEFDBRepairReport report, void* context);

constexpr int kZEFDBRepairCheckOnly = 1;
constexpr const char* kZEFDBRepairSymbol = "zefdbfl_repair";

// The same with a second password ("zefdbfl_repairWithNewPassword"): the new
// password of a password change that may have been interrupted. Where the
// first password is not the table's, the repair runs again with the second
// (null: none). A table left by an interrupted change of the password opens
// afterwards with exactly one of the two.
using ZEFDBRepairWithNewPasswordFunction = long (*)(const char* tableFile, const ZEFPasswordEncryptor* password,
                                                    const ZEFPasswordEncryptor* newPassword, int flags,
                                                    ZEFDBRepairReport report, void* context);
constexpr const char* kZEFDBRepairWithNewPasswordSymbol = "zefdbfl_repairWithNewPassword";

#endif  // ZEF_ZEFDBREPAIR_H
