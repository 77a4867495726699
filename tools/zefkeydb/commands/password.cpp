// password: change the password of every table and re-encrypt every private key.
#include <iostream>

#include "commands.h"
#include "passwordchange.h"
#include "passwordinput.h"
#include "pki.h"
#include "records.h"
#include "zef/zefasn.h"
#include "zef/zeferrors.h"
#include "zef/zefexception.h"

namespace zefkeydb {

namespace {

// Switches the whole database to a new password through one call to changeDatabasePassword, for
// which run supplies the callback that converts a private key from the old password to the new.
// Before that, run makes sure that a new password can be had, that the database is writable and
// that each existing table file is enabled, since a table left out would keep the old password.
constexpr const char* kSource = "./tools/zefkeydb/commands/password";

// A table file that exists but did not connect is a table the tool must
// not work around; enabling it again yields the reason.
void requireExistingTablesEnabled(Database& db) {
  Context& c = db.context();
  ZEFDBManager& m = db.manager();
  for (Table t : allTables()) {
    // A table without a file is passed over: it has no password to change.
    if (tableEnabled(m, t) || !fileExists(fileOf(db, t))) continue;
    c.step("open", fileOf(db, t));
    enableTable(m, t);
    // Enabling may return without an exception and still leave the table off, so the state is
    // tested again.
    if (!tableEnabled(m, t)) {
      throw ToolException(kSource, __LINE__, zef_err::kFileOpen, "the table file cannot be opened");
    }
  }
}

int run(Context& c, const Options& o) {
  // Checked before the database is opened, so a script without a terminal fails at once.
  if (o[opt::newPasswordFile].empty() && o[opt::newPasswordEnv].empty() && !canPrompt()) {
    throw UsageError(
        "no new password given and no terminal to ask on: use --new-password-file F or --new-password-env VAR");
  }
  auto db = openDatabase(c, o, true);
  const ZEFPasswordEncryptor newPassword = newDatabasePassword(c, o);
  // An object of its own, since the callback still needs the old password while the database moves
  // to the new one.
  const ZEFPasswordEncryptor oldPassword = db->password();
  ZEFDBManager& m = db->manager();
  c.step("change password of", db->keyFile());
  if (!db->readWrite()) throw ZEFDBException(kSource, __LINE__, zef_err::kNoWriteAccess);
  requireExistingTablesEnabled(*db);
  // The table check may have left the step at another file, so it is set again.
  c.step("change password of", db->keyFile());
  const uint32_t expiration = expirationFromDays(o[opt::expireDays]);
  PasswordChange outcome;
  try {
    // One batch: the three tables and every re-encrypted key commit
    // together, or nothing does.
    const PasswordBatch batch{Plugin::beginBatchFunction(), Plugin::endBatchFunction()};
    // The outcome is also passed by address: when the call throws, the assignment never happens,
    // and the handler below can read only what was written through the pointer. The batch is
    // handed over only if the plug-in has both its begin and its end entry.
    outcome = changeDatabasePassword(
        m, oldPassword, newPassword, expiration,
        [&](const ZEFASNEncryptedPrivateKeyInfo& key, const std::string& what) {
          return reencrypt(key, oldPassword, newPassword, what);
        },
        &outcome, batch.begin != nullptr && batch.end != nullptr ? &batch : nullptr);
  } catch (const ZEFException&) {
    if (!outcome.setBackComplete) {
      std::cerr << "zefkeydb: warning: not every change could be set back; run 'zefkeydb verify --db " << o[opt::db]
                << "'\n";
    }
    throw;
  }
  const size_t reencrypted = outcome.keysReencrypted;
  Json j = Json::object();
  j.set("action", "password changed");
  j.set("base", o[opt::db]);
  j.set("keysReencrypted", static_cast<int64_t>(reencrypted));
  j.set("passwordExpires", expiration != 0 ? Json(formatTime(expiration)) : Json());
  emit(c, o, j,
       "changed the password of " + o[opt::db] + "; re-encrypted " + std::to_string(reencrypted) + " private keys\n");
  return 0;
}

}  // namespace

extern const CommandDecl passwordCommand{
    "password",
    "password --db BASE [--new-password-file F | --new-password-env VAR] [--expire-days N]",
    "change the password of every table and re-encrypt every private key",
    {&opt::db, &opt::newPasswordFile, &opt::newPasswordEnv, &opt::expireDays},
    "\n  --new-password-file F the new password (else asked for twice on a terminal)\n"
    "  --new-password-env VAR the new password from the environment variable VAR\n"
    "  --expire-days N       the new password expires after N days (default: never)\n",
    0,
    run,
    false};

}  // namespace zefkeydb
