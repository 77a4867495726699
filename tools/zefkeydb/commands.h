// The commands of zefkeydb. Each returns the exit status and throws on
// failure (the caller's error boundary turns that into one line).
#ifndef ZEFKEYDB_COMMANDS_H
#define ZEFKEYDB_COMMANDS_H

#include <memory>
#include <string>
#include <vector>

#include "options.h"
#include "output.h"
#include "session.h"

namespace zefkeydb {

// Runs the command named in the options.
int runCommand(const Options& o);

// Shared by the commands.
std::unique_ptr<Database> openDatabase(const Options& o, bool readWrite);
// Prints the JSON value (--json) or the text.
void emit(const Options& o, const Json& json, const std::string& text);
int64_t now();
[[noreturn]] void failNoRecord(const std::string& what);

// Record commands (commands.cpp).
int cmdList(const Options& o);
int cmdShow(const Options& o);
int cmdFind(const Options& o);
int cmdAdd(const Options& o);
int cmdImport(const Options& o);
int cmdExport(const Options& o);
int cmdDelete(const Options& o);
int cmdRename(const Options& o);
int cmdRequest(const Options& o);
int cmdReceive(const Options& o);
int cmdSelfSign(const Options& o);
int cmdAddCRL(const Options& o);

// PKI commands (pkicommands.cpp).
int cmdValidate(const Options& o);
int cmdSign(const Options& o);
int cmdDefault(const Options& o);
int cmdTrust(const Options& o);
int cmdMerge(const Options& o);

// Revocation (revocation.cpp) and files without a database (printfile.cpp).
int cmdRevoke(const Options& o);
int cmdGenCRL(const Options& o);
int cmdPrint(const Options& o);

// Database commands (maintenance.cpp).
int cmdCreate(const Options& o);
int cmdInfo(const Options& o);
int cmdLabel(const Options& o);
int cmdPassword(const Options& o);
int cmdVerify(const Options& o);
int cmdRepair(const Options& o);
int cmdDemo(const Options& o);

// Pieces the demo reuses.
struct BundleSummary {
  size_t added = 0;
  size_t skipped = 0;
  size_t refused = 0;
  std::vector<std::string> refusedLines;  // with skipBad: why each was left out
};
// Adds every certificate of a PEM bundle in one batch. A certificate that
// cannot be added fails the whole bundle before any change, unless skipBad.
BundleSummary addBundle(Database& db, const std::string& path, bool trusted, bool skipBad);
void printInfo(const Options& o, Database& db);
// Prints the records as 'list' does; returns how many it kept.
size_t printList(const Options& o, Database& db);

}  // namespace zefkeydb

#endif  // ZEFKEYDB_COMMANDS_H
