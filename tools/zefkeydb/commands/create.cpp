// create: make a new database (format 6 unless told otherwise).
#include "commands.h"
#include "passwordinput.h"
#include "pki.h"
#include "records.h"
#include "zef/zefasn.h"

namespace zefkeydb {

namespace {

// Makes the database files in the chosen format, sets a password expiry if one is asked for, and
// reports the files. parseFormat accepts one-digit strings only, so subtracting '0' from the first
// character gives the whole number: "6" becomes 6.
int parseFormat(const Options& o) {
  const std::string f = o[opt::format].value_or("6");
  if (f != "3" && f != "4" && f != "6") throw UsageError("--format: '" + f + "' is not one of 3, 4, 6");
  return f[0] - '0';
}

int run(Context& c, const Options& o) {
  // A wrong format is refused before a password is asked for or a file is made.
  const int format = parseFormat(o);
  Database db(c, o[opt::db], databasePassword(c, o, true), o[opt::wait]);
  // The files must exist before the expiry can be set through the manager.
  db.create(format);
  const uint32_t expiration = expirationFromDays(o[opt::expireDays]);
  // 0 stands for no expiry, so the manager is then left alone.
  if (expiration != 0) {
    c.step("set password expiry of", db.keyFile());
    db.manager().setDBPasswordExpirationTime(expiration);
  }
  Json files = Json::array();
  files.push(db.keyFile()).push(db.keyPairFile()).push(db.crlFile());
  Json j = Json::object();
  j.set("action", "created");
  j.set("base", o[opt::db]);
  // The version is taken from the database just made, not from the option.
  j.set("format", db.version());
  j.set("files", std::move(files));
  // The member is there in both cases and holds an empty Json value when the password does not
  // expire.
  j.set("passwordExpires", expiration != 0 ? Json(formatTime(expiration)) : Json());
  emit(c, o, j,
       "created " + o[opt::db] + " (format " + std::to_string(db.version()) + "): " + db.keyFile() + ", " +
           db.keyPairFile() + ", " + db.crlFile() + "\n");
  return 0;
}

}  // namespace

extern const CommandDecl createCommand{"create",
                                       "create --db BASE [--format 3|4|6] [--expire-days N]",
                                       "make a new database (format 6 unless told otherwise)",
                                       {&opt::db, &opt::format, &opt::expireDays},
                                       "\n  --format 3|4|6        file format version (default 6)\n"
                                       "  --expire-days N       the password expires after N days (default: never)\n",
                                       0,
                                       run,
                                       false};

}  // namespace zefkeydb
