// Changing a database's password together with every stored private key.
//
// The private keys inside the records are encrypted under the database
// password on their own. This unit changes both: in one batch of the
// plug-in where it has the batch entries (everything commits together, or
// nothing does, even when the process dies), else step by step, setting
// back what was changed before it reports a failure. It uses only the
// manager's virtual operations, the batch entries and the toolkit, so it can
// be driven with any manager.
#ifndef ZEFKEYDB_PASSWORDCHANGE_H
#define ZEFKEYDB_PASSWORDCHANGE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "zef/zefasn.h"
#include "zef/zefdbbatch.h"
#include "zef/zefdbmanager.h"
#include "zef/zefpassword.h"

namespace zefkeydb {

// Re-encrypts one stored key from the old to the new password; what names
// the record for a message. Throws when the key does not decrypt.
using KeyReencryptor =
    std::function<ZEFASNEncryptedPrivateKeyInfo(const ZEFASNEncryptedPrivateKeyInfo& key, const std::string& what)>;

struct PasswordChange {
  size_t keysReencrypted = 0;   // keys and key pairs
  bool setBackComplete = true;  // after a failure: whether every change was set back
};

// Requires: a read-write manager whose every existing table is enabled.
// Every key is re-encrypted in memory first (a key that does not decrypt
// stops it before anything changes); then the records are updated by record
// identifier, then the password of every table is changed. On a failure the
// exception is rethrown after the set-back; outcome (if given) tells how the
// set-back went.
// The plug-in's batch entries.
struct PasswordBatch {
  ZEFDBBeginBatchFunction begin;
  ZEFDBEndBatchFunction end;
};

// With batch, the updates and the password change run in one batch, and a
// failure ends it undone (no set-back is needed).
PasswordChange changeDatabasePassword(ZEFDBManager& m, const ZEFPasswordEncryptor& oldPassword,
                                      const ZEFPasswordEncryptor& newPassword, uint32_t expiration,
                                      const KeyReencryptor& reencrypt, PasswordChange* outcome = nullptr,
                                      const PasswordBatch* batch = nullptr);

}  // namespace zefkeydb

#endif  // ZEFKEYDB_PASSWORDCHANGE_H
