// The commands of zefkeydb. Each returns the exit status and throws on
// failure (the caller's error boundary turns that into one line).
#ifndef ZEFKEYDB_COMMANDS_H
#define ZEFKEYDB_COMMANDS_H

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "options.h"
#include "output.h"
#include "pki.h"
#include "records.h"
#include "session.h"

namespace zefkeydb {

// Runs the command the options name (help and --version included).
int runCommand(Context& c, const Options& o);

// Shared by the commands.
constexpr const char* kDefaultKeyType = "ec:P-256";
std::unique_ptr<Database> openDatabase(Context& c, const Options& o, bool readWrite);
// Prints the JSON value (--json) or the text.
void emit(const Context& c, const Options& o, const Json& json, const std::string& text);
// The records in full, as show and print give them: result with a
// "records" member added (--json), else the texts one after another.
void emitShown(const Context& c, const Options& o, Json result, const std::vector<RecordView>& views);
int64_t now();
[[noreturn]] void failNoRecord(const std::string& what);
// A usage error naming the option when value is empty.
void require(const std::string& value, const char* option, const Options& o);
std::string quoted(const std::string& s);
// The one table of those --table allows that holds the label.
Table tableOfLabel(ZEFDBManager& m, const Options& o);
// What a command that changed one record reports.
Json recordResult(const char* action, Table t, const std::string& label, uint32_t id);
std::string recordText(const char* action, Table t, const std::string& label, uint32_t id);
// A key record without a key.
ZEFASNKeyRecord keyRecord(const std::string& label, const ZEFASNCertificate& cert, bool trusted);
// The key record LABEL (574014, no matching record, when there is none).
std::unique_ptr<ZEFASNKeyRecord> requireKey(ZEFDBManager& m, const std::string& label);

// The record has no private key; why says what needed it ("; ...").
[[noreturn]] void failNoPrivateKey(int line, const std::string& label, const std::string& why);

// True for the codes of a certificate that collides with a key record on a
// unique key other than the label.
bool isUniqueKeyCollision(long code);
// The record that holds the unique key a certificate collided on.
std::unique_ptr<ZEFASNKeyRecord> collidingRecord(ZEFDBManager& m, const ZEFASNCertificate& cert, long code);
// base, else "base (2)", "base (3)", ... from suffix on: the first label no key record has.
std::string uniqueLabel(ZEFDBManager& m, const std::string& base, int& suffix);

// The key of a renewal (request --renew, self-sign --renew): with
// --reuse-key the old record's own (decrypted), else none yet and, without
// --key-type, the old certificate's key type.
void renewalKey(const Options& o, const ZEFASNKeyRecord& old, X509* oldCert, const ZEFPasswordEncryptor& password,
                KeyPtr& key, std::string& keyType);
// The help of the options request and self-sign share.
std::string newKeyHelp();

// The tables of a database.
const std::vector<Table>& allTables();
std::string fileOf(const Database& db, Table t);
void enableTable(ZEFDBManager& m, Table t);
// --expire-days as the password expiry the manager takes (0: never).
uint32_t expirationFromDays(const std::optional<int64_t>& days);
// A private key encrypted again under another password; what names the record.
ZEFASNEncryptedPrivateKeyInfo reencrypt(const ZEFASNEncryptedPrivateKeyInfo& key, const ZEFPasswordEncryptor& from,
                                        const ZEFPasswordEncryptor& to, const std::string& what);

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
void printInfo(Context& c, const Options& o, Database& db);
// Prints the records as 'list' does; returns how many it kept.
size_t printList(Context& c, const Options& o, Database& db);

}  // namespace zefkeydb

#endif  // ZEFKEYDB_COMMANDS_H
