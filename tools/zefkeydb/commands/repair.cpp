// repair: mend tables left unopenable by an interrupted change.
#include <chrono>
#include <iostream>
#include <thread>

#include "commands.h"
#include "passwordinput.h"
#include "pki.h"
#include "records.h"
#include "zef/zefasn.h"
#include "zef/zeferrors.h"
#include "zef/zefexception.h"

namespace zefkeydb {

namespace {

// Runs the plug-in's repair function over the key, key pair and CRL files of one database base,
// one after the other, and reports what it said about each. It works from file names and passwords
// and does not go through openDatabase, as the tables may be in a state that cannot be opened. A
// failure on one table is noted and the loop goes on, so the report covers each file present. The
// first failure is repeated on standard error and makes the exit status 1.
constexpr const char* kSource = "./tools/zefkeydb/commands/repair";

const FlagOption kCheckOnly{"check-only"};

int run(Context& c, const Options& o) {
  c.step("repair", o[opt::db] + kKeySuffix);
  ZEFDBRepairFunction repair = Plugin::repairFunction();
  if (repair == nullptr) {
    throw ToolException(kSource, __LINE__, zef_err::kLibraryEntry, "the plug-in has no repair entry");
  }
  const ZEFPasswordEncryptor password = databasePassword(c, o, false);
  // A second password: the new one of a password change that may have been
  // interrupted.
  const bool second = !o[opt::newPasswordFile].empty() || !o[opt::newPasswordEnv].empty();
  ZEFPasswordEncryptor newPassword;
  // Stays null unless a second password is given; the call in the loop picks between the two entry
  // points by the same flag, so the null pointer is not reached.
  ZEFDBRepairWithNewPasswordFunction repairWithNew = nullptr;
  if (second) {
    newPassword = newDatabasePassword(c, o);
    repairWithNew = Plugin::repairWithNewPasswordFunction();
    if (repairWithNew == nullptr) {
      throw ToolException(kSource, __LINE__, zef_err::kLibraryEntry, "the plug-in's repair takes no second password");
    }
  }
  const std::vector<std::string> files = {o[opt::db] + kKeySuffix, o[opt::db] + kKeyPairSuffix,
                                          o[opt::db] + kCRLSuffix};
  // The key table is the one file that must exist. The other two may be absent, and the loop
  // passes over them.
  if (!fileExists(files[0])) throw ZEFDBException(kSource, __LINE__, zef_err::kFileOpen, "", ENOENT);
  Json tables = Json::array();
  std::string text;
  bool ok = true;
  std::string firstFailure;
  struct Lines {
    std::vector<std::string> lines;
  };
  for (const auto& file : files) {
    if (!fileExists(file)) continue;
    c.step("repair", file);
    Lines lines;
    long result = 0;
    // The clock starts anew for each file, so with --wait 5 three locked tables can take about 15
    // seconds.
    const auto start = std::chrono::steady_clock::now();
    // Tries again every 100 ms while the file is locked. With a wait of 0 the first attempt is
    // also the last, and a result other than kFileLocked ends the loop at once.
    for (;;) {
      // Each attempt starts with an empty list, or the lines of an attempt that met the lock would
      // be reported again.
      lines.lines.clear();
      // The lambda captures nothing and reaches its list through the context pointer, which must
      // be the Lines object passed as the last argument. The text is copied, and a null line
      // becomes an empty one.
      const ZEFDBRepairReport collect = [](void* context, const char* line) {
        static_cast<Lines*>(context)->lines.emplace_back(line != nullptr ? line : "");
      };
      const int flags = o[kCheckOnly] ? kZEFDBRepairCheckOnly : 0;
      result = second ? repairWithNew(file.c_str(), &password, &newPassword, flags, collect, &lines)
                      : repair(file.c_str(), &password, flags, collect, &lines);
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (result != zef_err::kFileLocked || elapsed >= o[opt::wait]) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Json jt = Json::object();
    Json jl = Json::array();
    for (const auto& l : lines.lines) {
      jl.push(l);
      // A line that already begins with the file name is taken as it is; others get the name in
      // front.
      text += (l.rfind(file, 0) == 0 ? l : file + ": " + l) + "\n";
    }
    if (result == 0) {
      if (lines.lines.empty()) {
        text += file + ": sound, nothing to change\n";
      } else if (o[kCheckOnly]) {
        text += file + ": 'zefkeydb repair' would make these changes\n";
      }
    } else {
      ok = false;
      char hex[32];
      (void)std::snprintf(hex, sizeof hex, "0x%lX", static_cast<unsigned long>(result));  // 16 digits at most: fits
      const std::string why =
          (result == zef_err::kFileLocked ? o[opt::db] + " is in use by another process; try --wait SECONDS"
                                          : codeText(result)) +
          " (" + std::to_string(result) + ", " + hex + ")";
      text +=
          file + (o[kCheckOnly] ? ": 'zefkeydb repair' would not mend it: " : ": cannot be repaired: ") + why + "\n";
      // Later failures appear in the text and the JSON only; this string keeps the first one for
      // standard error.
      if (firstFailure.empty()) {
        firstFailure = (o[kCheckOnly] ? "repair --check-only " : "repair ") + file + ": " +
                       (o[kCheckOnly] ? "repair would not mend it: " : "") + why;
      }
    }
    jt.set("file", file);
    jt.set("result", static_cast<int64_t>(result));
    jt.set("lines", std::move(jl));
    tables.push(std::move(jt));
  }
  Json j = Json::object();
  j.set("base", o[opt::db]);
  j.set("checkOnly", o[kCheckOnly]);
  // True when no file gave a non-zero result, which includes a --check-only run that changed
  // nothing.
  j.set("repaired", ok);
  j.set("tables", std::move(tables));
  emit(c, o, j, text);
  if (!ok) {
    std::cerr << "zefkeydb: " << firstFailure << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

extern const CommandDecl repairCommand{
    "repair",
    "repair --db BASE [--check-only] [--new-password-file F | --new-password-env VAR]",
    "mend tables left unopenable by an interrupted change",
    {&opt::db, &kCheckOnly, &opt::newPasswordFile, &opt::newPasswordEnv},
    "\n  --check-only          report what would be changed, change nothing\n"
    "  --new-password-file F the new password of a password change that may have been\n"
    "                        interrupted: tried where the password does not open a table\n"
    "  --new-password-env VAR the same from the environment variable VAR\n",
    0,
    run,
    false};

}  // namespace zefkeydb
