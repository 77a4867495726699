// One database as a token: what the sessions of its slot see.
//
// No hold on the database outlives the call that takes it. The records are
// read into memory when first needed (with the built-in password before
// login, the PIN after) and again whenever the key file has changed; a change
// connects read-write only for its own commit. A database held by another
// process is tried again for the configured wait.
#ifndef ZEFKEYDB_PKCS11_TOKEN_H
#define ZEFKEYDB_PKCS11_TOKEN_H

#include <p11-kit/pkcs11.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "config.h"
#include "objects.h"
#include "zef/zefdbmanager.h"
#include "zef/zefpassword.h"

namespace zefpkcs11 {

// A failed call's return value; the reason has gone to the trace.
struct CkError {
  CK_RV rv;
};

// Writes a message (never a PIN or a key) to the toolkit trace.
void traceMessage(const std::string& text);

// The plug-in, loaded by its registry name as any host loads it.
class Plugin {
 public:
  // Sets up the trace (ZEFKEYDB_PKCS11_TRACE) and loads the plug-in; false
  // when it cannot be loaded (the reason is traced).
  static bool load();
  static void unload();
  static ZEFDBManager* connect(const std::string& base, const ZEFPasswordEncryptor& password, bool readWrite);
};

class Token {
 public:
  Token(SlotConfig config, double waitSeconds);

  const SlotConfig& config() const { return config_; }
  std::string keyFile() const;
  // The key file is there and can be opened for reading.
  bool present() const;
  bool writeProtected() const;

  bool loggedIn() const { return loggedIn_; }
  // Opens the database with the PIN and reads its records.
  // CKR_PIN_INCORRECT for a wrong PIN.
  CK_RV login(const ZEFPasswordEncryptor& pin);
  void logout();
  const ZEFPasswordEncryptor& password() const { return password_; }

  // The objects the sessions see now (private keys only after login).
  const std::vector<Object>& objects();
  const Object* object(CK_OBJECT_HANDLE handle);
  const KeyRecord* record(uint32_t id) const;

  // Changes, each one commit; they throw CkError.
  void createCertificate(const Bytes& der, const std::string& label);
  void destroy(const Object& object);
  void setLabel(const Object& object, const std::string& label);

 private:
  struct Stamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec mtime = {0, 0};
    struct timespec ctime = {0, 0};
    bool operator==(const Stamp& o) const;
  };
  Stamp stamp() const;
  void refresh();
  void read(const ZEFPasswordEncryptor& password, double waitSeconds);
  // Connects, waiting up to waitSeconds while another process holds the
  // database; throws the last ZEFException.
  ZEFDBManager* connect(const ZEFPasswordEncryptor& password, bool readWrite, double waitSeconds);
  void write(const std::function<void(ZEFDBManager&)>& change, const char* what);
  // Traces what failed and why; the value the call returns for it.
  CK_RV failure(const std::exception& e, const char* what) const;

  SlotConfig config_;
  double waitSeconds_;
  bool loggedIn_ = false;
  ZEFPasswordEncryptor password_;
  bool read_ = false;
  Stamp stamp_;
  std::vector<KeyRecord> records_;
  std::vector<Object> objects_;
  std::map<CK_OBJECT_HANDLE, size_t> byHandle_;  // index into objects_
};

}  // namespace zefpkcs11

#endif  // ZEFKEYDB_PKCS11_TOKEN_H
