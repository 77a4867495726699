// The commands that work on a database as a whole: create, info, label,
// password, verify, repair and demo.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "commands.h"
#include "longwork.h"
#include "passwordchange.h"
#include "passwordinput.h"
#include "pki.h"
#include "records.h"
#include "zef/zefasn.h"
#include "zef/zefdefaults.h"
#include "zef/zeferrors.h"
#include "zef/zefexception.h"

namespace zefkeydb {

namespace {

constexpr const char* kSource = "./tools/zefkeydb/maintenance";
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

// Only three one-digit texts pass the test, so subtracting '0' from the first character gives the
// whole number: "4" becomes 4. Without --format the result is 6.
int parseFormat(const Options& o) {
  const std::string f = o.format.value_or("6");
  if (f != "3" && f != "4" && f != "6") throw UsageError("--format: '" + f + "' is not one of 3, 4, 6");
  return f[0] - '0';
}

// 0 stands for no expiry, both when the option is absent and when it is 0; callers test for it.
// Otherwise the days are counted from now: 30 days add 30 * 86400 = 2592000 seconds.
uint32_t expirationFromDays(const std::optional<int64_t>& days) {
  if (!days || *days == 0) return 0;
  return static_cast<uint32_t>(now() + *days * 86400);
}

std::string fileOf(const Database& db, Table t) {
  switch (t) {
    case Table::Keys:
      return db.keyFile();
    case Table::Requests:
      return db.keyPairFile();
    case Table::CRLs:
      return db.crlFile();
  }
  return std::string();
}

// Asks the manager's index for the count of kind All. printInfo shows it as slots beside the
// records that recordCount finds, and the two may differ.
uint32_t slotCount(ZEFDBManager& m, Table t) {
  const ZEFASNInteger any(0);
  switch (t) {
    case Table::Keys:
      return m.getKeyCountByIndex(ZEFDBKeyKind::All, any);
    case Table::Requests:
      return m.getKeyPairCountByIndex(ZEFDBKeyPairKind::All, any);
    case Table::CRLs:
      return m.getCRLCountByIndex(ZEFDBCRLKind::All, any);
  }
  return 0;
}

size_t recordCount(ZEFDBManager& m, Table t) {
  // The indexes count the records without reading one; a plug-in without
  // the entry has them walked.
  if (ZEFDBRecordsInUseFunction inUse = Plugin::recordsInUseFunction()) {
    // The plug-in's entry takes the table as a number, so this mapping is part of its interface
    // and must not follow a reordering of the enum.
    const int table = t == Table::Keys ? 0 : t == Table::Requests ? 1 : 2;
    uint32_t count = 0;
    const long code = inUse(&m, table, &count);
    // A non-zero code is not reported: the function goes on to count by walking the table, which
    // is slower but needs no such entry.
    if (code == 0) return count;
  }
  size_t n = 0;
  switch (t) {
    case Table::Keys:
      forEachKey(m, [&](ZEFASNKeyRecord&) { ++n; });
      break;
    case Table::Requests:
      forEachKeyPair(m, [&](ZEFASNKeyPairRecord&) { ++n; });
      break;
    case Table::CRLs:
      forEachCRL(m, [&](ZEFASNCRLRecord&) { ++n; });
      break;
  }
  return n;
}

// Enabling can fail in two ways, by throwing or by leaving the table disabled, so callers ask
// tableEnabled again afterwards.
void enableTable(ZEFDBManager& m, Table t) {
  switch (t) {
    case Table::Keys:
      m.enableKey();
      break;
    case Table::Requests:
      m.enableKeyPair();
      break;
    case Table::CRLs:
      m.enableCRL();
      break;
  }
}

// The order here is the order of the tables in the info and verify reports.
const std::vector<Table>& allTables() {
  static const std::vector<Table> tables = {Table::Keys, Table::Requests, Table::CRLs};
  return tables;
}

// A table file that exists but did not connect is a table the tool must
// not work around; enabling it again yields the reason.
void requireExistingTablesEnabled(Database& db) {
  ZEFDBManager& m = db.manager();
  for (Table t : allTables()) {
    // A table whose file does not exist is passed over: it has nothing that could be left behind.
    // Only a file that is there and not enabled is tried again.
    if (tableEnabled(m, t) || !fileExists(fileOf(db, t))) continue;
    setContext("open", fileOf(db, t));
    enableTable(m, t);
    // enableTable may return without an exception and still leave the table disabled, so this case
    // gets an error of its own.
    if (!tableEnabled(m, t)) {
      throw ToolException(kSource, __LINE__, zef_err::kFileOpen, "the table file cannot be opened");
    }
  }
}

}  // namespace

int cmdCreate(const Options& o) {
  // The format is checked before the password is obtained and before any file is made, so a wrong
  // --format leaves nothing behind.
  const int format = parseFormat(o);
  Database db(o.db, databasePassword(o, true), o.waitSeconds);
  db.create(format);
  const uint32_t expiration = expirationFromDays(o.expireDays);
  // An expiry of 0 means none was asked for, and the new database is left as create made it.
  if (expiration != 0) {
    setContext("set password expiry of", db.keyFile());
    db.manager().setDBPasswordExpirationTime(expiration);
  }
  Json files = Json::array();
  files.push(db.keyFile()).push(db.keyPairFile()).push(db.crlFile());
  Json j = Json::object();
  j.set("action", "created");
  j.set("base", o.db);
  j.set("format", db.version());
  j.set("files", std::move(files));
  j.set("passwordExpires", expiration != 0 ? Json(formatTime(expiration)) : Json());
  emit(o, j,
       "created " + o.db + " (format " + std::to_string(db.version()) + "): " + db.keyFile() + ", " + db.keyPairFile() +
           ", " + db.crlFile() + "\n");
  return 0;
}

// Shared by the info command and the demo, which pass a database that is already open. All values
// are gathered first and then written either as one JSON object or as text with a table.
void printInfo(const Options& o, Database& db) {
  ZEFDBManager& m = db.manager();
  setContext("info", db.keyFile());
  const uint32_t expiration = m.getDBPasswordExpirationTime();
  const bool expired = m.hasDBPasswordExpired();
  const std::string label = m.getDBLabel().str();
  Json tables = Json::array();
  std::vector<std::vector<std::string>> rows;
  for (Table t : allTables()) {
    const bool enabled = tableEnabled(m, t);
    // A table that is not enabled cannot be asked for counts. The JSON then has 0 for both while
    // the text shows "-", and "present" or the ENABLED column tells a missing file ("absent") from
    // one that did not connect ("no").
    const size_t records = enabled ? recordCount(m, t) : 0;
    const uint32_t slots = enabled ? slotCount(m, t) : 0;
    Json jt = Json::object();
    jt.set("table", tableName(t));
    jt.set("file", fileOf(db, t));
    jt.set("present", fileExists(fileOf(db, t)));
    jt.set("enabled", enabled);
    jt.set("records", static_cast<int64_t>(records));
    jt.set("slots", slots);
    tables.push(std::move(jt));
    rows.push_back({tableName(t), fileOf(db, t), enabled ? "yes" : (fileExists(fileOf(db, t)) ? "no" : "absent"),
                    enabled ? std::to_string(records) : "-", enabled ? std::to_string(slots) : "-"});
  }
  Json j = Json::object();
  j.set("base", db.base());
  j.set("format", m.getDBVersion());
  j.set("label", label);
  j.set("passwordExpires", expiration != 0 ? Json(formatTime(expiration)) : Json());
  j.set("passwordExpired", expired);
  j.set("tables", std::move(tables));
  // The JSON form ends here. The text form goes straight to standard output instead of through
  // emit, because printTable writes to a stream.
  if (o.json) {
    emit(o, j, "");
    return;
  }
  std::cout << "Database:  " << db.base() << "\n"
            << "Format:    " << m.getDBVersion() << "\n"
            << "Label:     " << label << "\n"
            << "Password:  "
            << (expiration == 0 ? std::string("never expires")
                                : (expired ? "expired " : "expires ") + formatTime(expiration))
            << "\n\n";
  printTable(std::cout, {"TABLE", "FILE", "ENABLED", "RECORDS", "SLOTS"}, rows);
}

int cmdInfo(const Options& o) {
  auto db = openDatabase(o, false);
  printInfo(o, *db);
  return 0;
}

int cmdLabel(const Options& o) {
  auto db = openDatabase(o, false);
  setContext("label", db->keyFile());
  const std::string label = db->manager().getDBLabel().str();
  emit(o, Json::object().set("label", label), label + "\n");
  return 0;
}

namespace {

// Called back by changeDatabasePassword for a stored private key: it decrypts with the old
// password and encrypts with the new one. The plain key lives only for this one expression.
ZEFASNEncryptedPrivateKeyInfo reencrypt(const ZEFASNEncryptedPrivateKeyInfo& key, const ZEFPasswordEncryptor& from,
                                        const ZEFPasswordEncryptor& to, const std::string& what) {
  try {
    return encryptKey(decryptKey(key, from).get(), to);
  } catch (const ZEFException& e) {
    // Keeps the original error code but names the record, which the inner exception does not know.
    // The password change then fails as a whole.
    throw ToolException(
        kSource, __LINE__, e.getError(),
        "the private key of " + what + " does not decrypt with the database password (" + codeText(e.getError()) + ")");
  }
}

}  // namespace

int cmdPassword(const Options& o) {
  // Tested first, so a run that could never obtain a new password ends before the database is
  // opened.
  if (o.newPasswordFile.empty() && o.newPasswordEnv.empty() && !canPrompt()) {
    throw UsageError(
        "no new password given and no terminal to ask on: use --new-password-file F or --new-password-env VAR");
  }
  auto db = openDatabase(o, true);
  // Obtained only after the database has opened with the old password; if that open fails, nobody
  // is asked for a new one.
  const ZEFPasswordEncryptor newPassword = newDatabasePassword(o);
  // A copy, because the callback below must still decrypt with the old password while the database
  // is being moved to the new one.
  const ZEFPasswordEncryptor oldPassword = db->password();
  ZEFDBManager& m = db->manager();
  setContext("change password of", db->keyFile());
  // An open session may still lack write access; this stops the command before the first change.
  if (!db->readWrite()) throw ZEFDBException(kSource, __LINE__, zef_err::kNoWriteAccess);
  // Each table file that exists has to take part, or it would stay under the old password while
  // the others move to the new one.
  requireExistingTablesEnabled(*db);
  // Set again because the call above may have left its own "open" step, which would mislead a
  // later error line.
  setContext("change password of", db->keyFile());
  const uint32_t expiration = expirationFromDays(o.expireDays);
  // Declared outside the try and also passed by pointer: when the call throws there is no return
  // value, and the handler still needs setBackComplete.
  PasswordChange outcome;
  try {
    // One batch: the three tables and every re-encrypted key commit
    // together, or nothing does.
    const PasswordBatch batch{Plugin::beginBatchFunction(), Plugin::endBatchFunction()};
    // The batch is passed only when the plug-in has both entries. With a null pointer the changes
    // are not grouped, and after a failure outcome tells whether they could be set back.
    outcome = changeDatabasePassword(
        m, oldPassword, newPassword, expiration,
        [&](const ZEFASNEncryptedPrivateKeyInfo& key, const std::string& what) {
          return reencrypt(key, oldPassword, newPassword, what);
        },
        &outcome, batch.begin != nullptr && batch.end != nullptr ? &batch : nullptr);
  } catch (const ZEFException&) {
    // The warning comes before the rethrow, so it stands above the error line. It is left out when
    // the database is back in its old state.
    if (!outcome.setBackComplete) {
      std::cerr << "zefkeydb: warning: not every change could be set back; run 'zefkeydb verify --db " << o.db << "'\n";
    }
    throw;
  }
  const size_t reencrypted = outcome.keysReencrypted;
  Json j = Json::object();
  j.set("action", "password changed");
  j.set("base", o.db);
  j.set("keysReencrypted", static_cast<int64_t>(reencrypted));
  j.set("passwordExpires", expiration != 0 ? Json(formatTime(expiration)) : Json());
  emit(o, j, "changed the password of " + o.db + "; re-encrypted " + std::to_string(reencrypted) + " private keys\n");
  return 0;
}

// Collects what is wrong instead of stopping at the first fault. If the database does not open,
// that is the only problem listed and no table is walked; otherwise each enabled table is read
// record by record.
int cmdVerify(const Options& o) {
  std::vector<std::string> problems;
  Json tables = Json::array();
  size_t total = 0;
  // Built directly, not with openDatabase, so that the exception of open lands in the list of
  // problems. The password is fetched outside the try, and a failure there ends the command.
  Database db(o.db, databasePassword(o, false), o.waitSeconds);
  try {
    db.open(false);
  } catch (const ZEFException& e) {
    problems.push_back(describeException(e));
  }
  if (problems.empty()) {
    ZEFDBManager& m = db.manager();
    for (Table t : allTables()) {
      const std::string file = fileOf(db, t);
      // A present file with a disabled table gets a second try for the sake of its error message.
      // If that works, the table is verified like the others.
      if (!tableEnabled(m, t) && fileExists(file)) {
        try {
          setContext("open", file);
          enableTable(m, t);
          if (!tableEnabled(m, t)) problems.push_back("open " + file + ": the table file cannot be opened");
        } catch (const ZEFException& e) {
          problems.push_back(describeException(e));
        }
      }
      if (!tableEnabled(m, t)) continue;
      size_t n = 0;
      std::string last = "the first record";
      // Confines a failure to one record, so the records after it are still checked. The second
      // handler takes exceptions that are not the plug-in's and therefore have no code to
      // describe.
      auto check = [&](const std::string& what, const std::function<void()>& f) {
        try {
          f();
        } catch (const ZEFException& e) {
          problems.push_back(std::string(tableName(t)) + " " + what + ": " + describeException(e));
        } catch (const std::exception& e) {
          problems.push_back(std::string(tableName(t)) + " " + what + ": " + e.what());
        }
      };
      setContext("", "");
      try {
        // Has to run before check: it moves last on to the current record, and check uses last to
        // name a failure. An interrupt raised here passes through the handlers below, which do not
        // match its type.
        auto record = [&](const ZEFASNRecord& r) {
          checkInterrupt(0);  // verify only reads: nothing to keep or drop
          ++n;
          last = "record " + std::to_string(recordIdOf(r)) + " '" + r.getLabel().getValue().str() + "'";
        };
        switch (t) {
          case Table::Keys:
            forEachKey(m, [&](ZEFASNKeyRecord& r) {
              record(r);
              check(last, [&] {
                viewOf(r);
                // Decrypted only to see whether it throws; the result is dropped. A record without
                // a private key passes with the decoding alone.
                if (r.hasPrivateKey()) decryptKey(r.getPrivateKey(), db.password());
              });
            });
            break;
          case Table::Requests:
            forEachKeyPair(m, [&](ZEFASNKeyPairRecord& r) {
              record(r);
              check(last, [&] {
                viewOf(r);
                decryptKey(r.getKeyPair().getPrivateKey(), db.password());
              });
            });
            break;
          case Table::CRLs:
            forEachCRL(m, [&](ZEFASNCRLRecord& r) {
              record(r);
              check(last, [&] { viewOf(r); });
            });
            break;
        }
      } catch (const ZEFException& e) {
        // The walk itself failed: the slots after this point are not read.
        problems.push_back(std::string(tableName(t)) + " after " + last + ": " + describeException(e));
      }
      // Counts the records reached, faulty ones included. A walk that broke off adds only those
      // before the break.
      total += n;
      Json jt = Json::object();
      jt.set("table", tableName(t));
      jt.set("file", file);
      jt.set("records", static_cast<int64_t>(n));
      tables.push(std::move(jt));
    }
  }
  // The session ends before the results are written, so the database is not held open during
  // output.
  db.close();
  Json list = Json::array();
  std::string text;
  for (const auto& p : problems) {
    list.push(p);
    text += p + "\n";
  }
  if (problems.empty()) text += o.db + ": sound (" + std::to_string(total) + " records)\n";
  Json j = Json::object();
  j.set("base", o.db);
  j.set("sound", problems.empty());
  j.set("records", static_cast<int64_t>(total));
  j.set("tables", std::move(tables));
  j.set("problems", std::move(list));
  emit(o, j, text);
  // The details are already in the report; stderr gets one line with the number of problems, and
  // the status becomes 1.
  if (!problems.empty()) {
    std::cerr << "zefkeydb: verify " << o.db << ": " << problems.size() << " problem"
              << (problems.size() == 1 ? "" : "s") << "\n";
    return 1;
  }
  return 0;
}

// Hands the files to the plug-in's repair entry by path and makes no Database session, since a
// database in need of repair may not open. Each file is treated on its own, and a failure in one
// does not stop the others.
int cmdRepair(const Options& o) {
  setContext("repair", o.db + kKeySuffix);
  ZEFDBRepairFunction repair = Plugin::repairFunction();
  // Older plug-ins may lack the entry, so it is looked up before the password is obtained.
  if (repair == nullptr) {
    throw ToolException(kSource, __LINE__, zef_err::kLibraryEntry, "the plug-in has no repair entry");
  }
  const ZEFPasswordEncryptor password = databasePassword(o, false);
  // A second password: the new one of a password change that may have been
  // interrupted.
  const bool second = !o.newPasswordFile.empty() || !o.newPasswordEnv.empty();
  ZEFPasswordEncryptor newPassword;
  ZEFDBRepairWithNewPasswordFunction repairWithNew = nullptr;
  // With a second password the other entry is required. Falling back to the plain one would
  // silently ignore the password the user gave.
  if (second) {
    newPassword = newDatabasePassword(o);
    repairWithNew = Plugin::repairWithNewPasswordFunction();
    if (repairWithNew == nullptr) {
      throw ToolException(kSource, __LINE__, zef_err::kLibraryEntry, "the plug-in's repair takes no second password");
    }
  }
  const std::vector<std::string> files = {o.db + kKeySuffix, o.db + kKeyPairSuffix, o.db + kCRLSuffix};
  // The key file is what makes a database, so its absence is an error. The other two are optional
  // and are skipped in the loop when they do not exist.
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
    setContext("repair", file);
    Lines lines;
    long result = 0;
    const auto start = std::chrono::steady_clock::now();
    // Repeats only while the file is locked by another process, with a pause of 100 ms, until
    // waitSeconds have passed. The first try is made in any case, so a wait of 0 gives exactly
    // one. The clock starts anew for each file.
    for (;;) {
      // Emptied before each try, so lines reported by a try that met the lock do not appear twice.
      lines.lines.clear();
      // Captures nothing, so that it can serve as a plain callback; the list to fill arrives
      // through the context pointer. A null line is kept as an empty one.
      const ZEFDBRepairReport collect = [](void* context, const char* line) {
        static_cast<Lines*>(context)->lines.emplace_back(line != nullptr ? line : "");
      };
      const int flags = o.checkOnly ? kZEFDBRepairCheckOnly : 0;
      result = second ? repairWithNew(file.c_str(), &password, &newPassword, flags, collect, &lines)
                      : repair(file.c_str(), &password, flags, collect, &lines);
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (result != zef_err::kFileLocked || elapsed >= o.waitSeconds) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Json jt = Json::object();
    Json jl = Json::array();
    for (const auto& l : lines.lines) {
      jl.push(l);
      // The rfind from position 0 tests for a prefix: a line that already begins with the file
      // name is not given it again.
      text += (l.rfind(file, 0) == 0 ? l : file + ": " + l) + "\n";
    }
    if (result == 0) {
      // Result 0 has three cases: no lines means a sound file; lines with --check-only are what
      // would change; lines without it are what was done, and they speak for themselves.
      if (lines.lines.empty()) {
        text += file + ": sound, nothing to change\n";
      } else if (o.checkOnly) {
        text += file + ": 'zefkeydb repair' would make these changes\n";
      }
    } else {
      ok = false;
      char hex[32];
      // The code is shown in both notations because it may be looked up in either: 26 appears as
      // "(26, 0x1A)".
      std::snprintf(hex, sizeof hex, "0x%lX", static_cast<unsigned long>(result));
      const std::string why = (result == zef_err::kFileLocked
                                   ? o.db + " is in use by another process; try --wait SECONDS"
                                   : codeText(result)) +
                              " (" + std::to_string(result) + ", " + hex + ")";
      text += file + (o.checkOnly ? ": 'zefkeydb repair' would not mend it: " : ": cannot be repaired: ") + why + "\n";
      // Only the first failure goes to stderr at the end; the report has them all.
      if (firstFailure.empty()) {
        firstFailure = (o.checkOnly ? "repair --check-only " : "repair ") + file + ": " +
                       (o.checkOnly ? "repair would not mend it: " : "") + why;
      }
    }
    jt.set("file", file);
    jt.set("result", static_cast<int64_t>(result));
    jt.set("lines", std::move(jl));
    tables.push(std::move(jt));
  }
  Json j = Json::object();
  j.set("base", o.db);
  j.set("checkOnly", o.checkOnly);
  // True when no file failed, which includes files that needed no change and a run with
  // --check-only. Read it together with checkOnly.
  j.set("repaired", ok);
  j.set("tables", std::move(tables));
  emit(o, j, text);
  if (!ok) {
    std::cerr << "zefkeydb: " << firstFailure << "\n";
    return 1;
  }
  return 0;
}

// Fills a directory with a small database that has one record of its own in each table, and then
// shows it. If a database is already there it is only displayed, so a second run changes nothing
// in it.
int cmdDemo(const Options& o) {
  const std::string dir = o.positional.empty() ? "./demo" : o.positional.front();
  setContext("make directory", dir);
  std::error_code ec;
  // With the error_code overload a failure does not throw, and a directory that already exists is
  // not an error. ec is turned into the tool's own exception below.
  std::filesystem::create_directories(dir, ec);
  if (ec) throw ToolException(kSource, __LINE__, zef_err::kFileCreate, "cannot make the directory", ec.value());
  const std::string base = dir + "/demo";
  const std::string passwordFile = dir + "/demo.password";
  // The display functions take options, so they get a copy that points at the demo database. Table
  // and expiry filters are removed to show everything.
  Options show = o;
  show.db = base;
  show.table.reset();
  show.expiring.reset();

  if (fileExists(base + kKeySuffix)) {
    // A password option on the command line takes precedence. Without one, only the file kept by
    // the earlier demo can open the database, so its absence is an error.
    if (!o.hasPasswordOption()) {
      if (!fileExists(passwordFile)) {
        throw ToolException(kSource, __LINE__, zef_err::kFileExists,
                            "a demo database exists in " + dir + " but " + passwordFile + " does not");
      }
      show.passwordFile = passwordFile;
    }
    std::cout << "A demo database already exists in " << dir << "; showing it.\n\n";
    auto db = openDatabase(show, false);
    printInfo(show, *db);
    std::cout << "\n";
    printList(show, *db);
    return 0;
  }

  // No database is here yet: a password or request file left from an
  // earlier demo belongs to nothing and is replaced.
  setOverwriteAllowed(true);
  ZEFPasswordEncryptor password;
  if (o.hasPasswordOption()) {
    password = databasePassword(o, true);
  } else {
    std::string text = randomPasswordText(24);
    setContext("write", passwordFile);
    std::string line = text + "\n";
    writeOutputFile(passwordFile, line, true);
    chmod(passwordFile.c_str(), 0600);
    // The encryptor is made from the text without the newline, and before both strings are wiped;
    // wiping earlier would leave it with a wrong password.
    password = ZEFPasswordEncryptor(text.data(), text.size());
    wipe(text);
    wipe(line);
    std::cout << "The database password is kept in " << passwordFile << " (mode 0600).\n";
    // Remembered for the command suggested at the end, which needs the password file to work as
    // printed.
    show.passwordFile = passwordFile;
  }

  Database db(base, password, o.waitSeconds);
  db.create(6);
  std::cout << "Created " << base << " (format " << db.version() << ").\n";
  ZEFDBManager& m = db.manager();

  // The bundle is an extra. A missing file or a plug-in error while adding it is printed and the
  // demo goes on.
  if (fileExists(kSystemBundle)) {
    try {
      BundleSummary s = addBundle(db, kSystemBundle, true, true);
      std::cout << "Added the machine's CA bundle " << kSystemBundle << ": " << s.added << " added, " << s.skipped
                << " skipped (already present), " << s.refused << " refused.\n";
    } catch (const ZEFException& e) {
      std::cout << "The machine's CA bundle was not added: " << describeException(e) << "\n";
    }
  } else {
    std::cout << "No CA bundle at " << kSystemBundle << "; skipped.\n";
  }

  setContext("self-sign 'demo server' in", db.keyFile());
  NamePtr serverName = parseSubject("CN=demo.example,O=Zef Demo");
  // serverKey and serverCert must live until the CRL is made further down, which is issued with
  // them.
  KeyPtr serverKey = generateKey("ec:P-256");
  CertPtr serverCert = makeSelfSigned(serverKey.get(), serverName.get(), 365);
  ZEFASNKeyRecord server;
  server.setLabel(labelObject("demo server"));
  // Marked as trusted because the certificate is self-signed and has no issuer above it that could
  // vouch for it.
  server.setFlags(ZEFASNKeyRecord::Trusted);
  server.setCertificate(certificateFromDER(derOf(serverCert.get())));
  // The key is stored encrypted with the database password, which is what verify and the password
  // change expect when they decrypt it.
  server.setPrivateKey(encryptKey(serverKey.get(), password));
  m.insertKey(server);
  std::cout << "Added a self-signed server certificate with its key: 'demo server'.\n";

  // The request table has to exist before the insert below; the CRL table is ensured in the same
  // way before its own insert.
  db.ensureKeyPairTable();
  setContext("request 'demo request' in", db.keyPairFile());
  NamePtr requestName = parseSubject("CN=pending.demo.example,O=Zef Demo");
  KeyPtr requestKey = generateKey("ec:P-256");
  ReqPtr req = makeRequest(requestKey.get(), requestName.get());
  ZEFASNKeyPairRecord pending;
  pending.setLabel(labelObject("demo request"));
  // The request is placed in the record as its DER encoding, and the private key beside it,
  // encrypted like the server's.
  ZEFASNUtility::setDEREncoding(pending.getKeyPair().getRequest(), derOf(req.get()));
  pending.getKeyPair().getPrivateKey() = encryptKey(requestKey.get(), password);
  db.manager().insertKeyPair(pending);
  const std::string requestFile = dir + "/demo-request.pem";
  setContext("write request", requestFile);
  // The same encoding as in the record, written as PEM so that it can be handed to a CA.
  writeOutputFile(requestFile, ZEFASNUtility::encodePEM(derOf(req.get()), "CERTIFICATE REQUEST"), false);
  std::cout << "Added a pending request: 'demo request' (also in " << requestFile << ").\n";

  db.ensureCRLTable();
  setContext("add CRL 'demo CRL' to", db.crlFile());
  // Issued by the demo server's own key and certificate, so the issuer of the CRL can be found in
  // the key table.
  CRLPtr crl = makeCRL(serverKey.get(), serverCert.get(), 30);
  ZEFASNCRLRecord crlRecord;
  crlRecord.setLabel(labelObject("demo CRL"));
  ZEFASNCertificateList list;
  ZEFASNUtility::setDEREncoding(list, derOf(crl.get()));
  crlRecord.setCRL(list);
  db.manager().insertCRL(crlRecord);
  std::cout << "Added a CRL issued by 'demo server': 'demo CRL'.\n\n";

  // Displayed through the open session with the same functions as an existing demo, so both paths
  // end in the same view.
  printInfo(show, db);
  std::cout << "\n";
  printList(show, db);
  // The password option appears only if a file is known: the generated one or one the user named.
  // With another kind of password option it is left out.
  std::cout << "\nTry: zefkeydb list --db " << base
            << (show.passwordFile.empty() ? std::string() : " --password-file " + show.passwordFile) << "\n";
  return 0;
}

}  // namespace zefkeydb
