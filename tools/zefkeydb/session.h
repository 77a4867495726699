// A database session: the plug-in loaded by its registry name and one
// manager connected to the database BASE (files BASE.keydb, BASE.reqdb,
// BASE.crldb), driven only through ZEFDBManager's virtual operations.
//
// The session owns its manager and deletes it when closed or destroyed; the
// last manager of a database compacts deleted slots then. A database held by
// another process is tried again until the wait runs out (574010 then).
#ifndef ZEFKEYDB_SESSION_H
#define ZEFKEYDB_SESSION_H

#include <memory>
#include <string>

#include "context.h"
#include "zef/zefdbbatch.h"
#include "zef/zefdbcount.h"
#include "zef/zefdbmanager.h"
#include "zef/zefdbrepair.h"
#include "zef/zefpassword.h"

namespace zefkeydb {

constexpr const char* kKeySuffix = ".keydb";
constexpr const char* kKeyPairSuffix = ".reqdb";
constexpr const char* kCRLSuffix = ".crldb";

// Loads the plug-in (once per process) after the trace has been set up.
class Plugin {
 public:
  // Sets up the toolkit trace into traceFile (empty: none) and loads the
  // plug-in; a connection or entry asked for first loads it without a trace.
  static void load(Context& c, const std::string& traceFile);
  static bool isLoaded();
  static ZEFDBManager* connect(const void* connectInfo);
  // The plug-in's repair entry, or null when it has none.
  static ZEFDBRepairFunction repairFunction();
  // The plug-in's record-count entry, or null when it has none.
  static ZEFDBRecordsInUseFunction recordsInUseFunction();
  // The repair entry that also takes a second (new) password, or null.
  static ZEFDBRepairWithNewPasswordFunction repairWithNewPasswordFunction();
  // The batch entries (zef/zefdbbatch.h), or null when the plug-in has none.
  static ZEFDBBeginBatchFunction beginBatchFunction();
  static ZEFDBEndBatchFunction endBatchFunction();
  static void unload();
};

class Database {
 public:
  // The session reports the step it is at to c and must not outlive it.
  Database(Context& c, std::string base, const ZEFPasswordEncryptor& password, double waitSeconds);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // A new database in format 3, 4 or 6 (574030 when a file exists).
  void create(int format);
  // An existing database of any version (574006 with ENOENT when BASE.keydb is absent).
  void open(bool readWrite);
  // Makes sure the key-pair / CRL table is enabled; a missing table is
  // created in the format of the key table (the connection is made again
  // with the connect type and version-6 request of that format first).
  void ensureKeyPairTable();
  void ensureCRLTable();
  // Deletes the manager (compaction runs then); idempotent.
  void close();

  ZEFDBManager& manager();
  Context& context() { return context_; }
  // True while m is this session's manager.
  bool hasManager(const void* m) const { return m != nullptr && m == manager_; }
  int version() const { return version_; }
  bool readWrite() const { return readWrite_; }
  const std::string& base() const { return base_; }
  std::string keyFile() const { return base_ + kKeySuffix; }
  std::string keyPairFile() const { return base_ + kKeyPairSuffix; }
  std::string crlFile() const { return base_ + kCRLSuffix; }
  const ZEFPasswordEncryptor& password() const { return password_; }
  // Replaces the password that later connections present.
  void setPassword(const ZEFPasswordEncryptor& p) { password_ = p; }

 private:
  void connect(int connectType, bool version6, bool readWrite, const std::string& what);
  void reconnectInOwnFormat();
  // Throws when two table names are one file.
  void refuseLinkedTables() const;
  // After a failed open: names the table that failed in the error context,
  // and hints at repair when its check would mend the table.
  void explainFailure(long code);

  Context& context_;
  std::string base_;
  ZEFPasswordEncryptor password_;
  double waitSeconds_;
  ZEFDBManager* manager_ = nullptr;
  int version_ = 0;
  bool readWrite_ = false;
};

// Connect type and version-6 request that create or open files of a format.
struct FormatConnect {
  int createType;
  int openType;
  bool version6;
};
FormatConnect formatConnect(int format);

bool fileExists(const std::string& path);
// 0 when path opens for reading, else the system's error.
int openError(const std::string& path);

}  // namespace zefkeydb

#endif  // ZEFKEYDB_SESSION_H
