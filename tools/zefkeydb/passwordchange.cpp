/*
 * Copies every record that holds a private key, re-encrypts the copies in memory, and only then
 * starts writing. With a batch, the records and the table passwords are written between begin and
 * end, and ending with 0 drops them together. Without one, two counters and a flag track how far
 * the writes got, and the catch block uses them to walk back. Either way the records go first and
 * the password last.
 */
#include "passwordchange.h"

#include <memory>
#include <vector>

#include "zef/zeferrors.h"
#include "zef/zefexception.h"

namespace zefkeydb {

namespace {

const char kSource[] = "./tools/zefkeydb/passwordchange";

template <class Record>
struct Change {
  Record before;
  Record after;
};

}  // namespace

PasswordChange changeDatabasePassword(ZEFDBManager& m, const ZEFPasswordEncryptor& oldPassword,
                                      const ZEFPasswordEncryptor& newPassword, uint32_t expiration,
                                      const KeyReencryptor& reencrypt, PasswordChange* outcome,
                                      const PasswordBatch* batch) {
  PasswordChange result;
  // Read before anything changes, because the set-back restores the old expiration along with the
  // old password.
  const uint32_t oldExpiration = m.getDBPasswordExpirationTime();

  std::vector<Change<ZEFASNKeyRecord>> keys;
  std::vector<Change<ZEFASNKeyPairRecord>> pairs;
  if (m.isKeyEnabled()) {
    std::unique_ptr<ZEFDBIterator> it(m.getKeyIterator());
    while (std::unique_ptr<ZEFASNKeyRecord> r{m.getKeyNextRecord(*it)}) {
      // A record without a private key has nothing to re-encrypt, so it is neither rewritten nor
      // counted.
      if (!r->hasPrivateKey()) continue;
      Change<ZEFASNKeyRecord> c{*r, *r};
      c.after.setPrivateKey(reencrypt(r->getPrivateKey(), "'" + r->getLabel().getValue().str() + "'"));
      keys.push_back(std::move(c));
    }
  }
  if (m.isKeyPairEnabled()) {
    std::unique_ptr<ZEFDBIterator> it(m.getKeyPairIterator());
    while (std::unique_ptr<ZEFASNKeyPairRecord> r{m.getKeyPairNextRecord(*it)}) {
      Change<ZEFASNKeyPairRecord> c{*r, *r};
      c.after.getKeyPair().getPrivateKey() =
          reencrypt(r->getKeyPair().getPrivateKey(), "request '" + r->getLabel().getValue().str() + "'");
      pairs.push_back(std::move(c));
    }
  }
  // Counts the work done in memory, so a later failed write does not lower it: 3 keys and 2
  // requests give 5.
  result.keysReencrypted = keys.size() + pairs.size();

  if (batch != nullptr) {
    const long begun = batch->begin(&m);
    if (begun != 0) throw ZEFDBException(kSource, __LINE__, begun, "the batch of the password change did not begin");
    try {
      for (auto& c : keys) m.updateKeyByIndex(ZEFDBKeyKind::RecordID, c.after);
      for (auto& c : pairs) m.updateKeyPairByIndex(ZEFDBKeyPairKind::RecordID, c.after);
      m.setDBPassword(oldPassword, newPassword, expiration);
    } catch (const ZEFException&) {
      // The original exception travels on unchanged, so a batch that did not end cleanly shows
      // only in outcome.
      if (batch->end(&m, 0) != 0) result.setBackComplete = false;
      if (outcome != nullptr) *outcome = result;
      throw;
    }
    const long ended = batch->end(&m, 1);
    if (ended != 0) {
      // A commit that fails is undone by the plug-in.
      if (outcome != nullptr) *outcome = result;
      throw ZEFDBException(kSource, __LINE__, ended, "the password change could not be committed");
    }
    if (outcome != nullptr) *outcome = result;
    return result;
  }

  size_t keysDone = 0;
  size_t pairsDone = 0;
  bool passwordStep = false;
  try {
    for (auto& c : keys) {
      m.updateKeyByIndex(ZEFDBKeyKind::Label, c.after);
      // Counted only after the update returned: if the second of three keys fails, keysDone is 1
      // and only keys[0] is set back.
      ++keysDone;
    }
    for (auto& c : pairs) {
      m.updateKeyPairByIndex(ZEFDBKeyPairKind::Label, c.after);
      ++pairsDone;
    }
    // Set before the call, because setDBPassword can fail with some tables already changed. A
    // failure among the records leaves it false, and the passwords are not touched.
    passwordStep = true;
    m.setDBPassword(oldPassword, newPassword, expiration);
  } catch (const ZEFException&) {
    if (passwordStep) {
      try {
        // The tables already changed take the old password again; the first
        // one that was not changed refuses the new one as old (574016),
        // which ends the set-back where the change had ended.
        m.setDBPassword(newPassword, oldPassword, oldExpiration);
      } catch (const ZEFException& e) {
        if (e.getError() != zef_err::kWrongPassword) result.setBackComplete = false;
      }
    }
    // The records go back under the old password (the tables hold it again).
    for (size_t i = 0; i < keysDone; ++i) {
      // Each record has its own try, so one that cannot be restored does not stop the others.
      try {
        m.updateKeyByIndex(ZEFDBKeyKind::Label, keys[i].before);
      } catch (const ZEFException&) {
        result.setBackComplete = false;
      }
    }
    for (size_t i = 0; i < pairsDone; ++i) {
      try {
        m.updateKeyPairByIndex(ZEFDBKeyPairKind::Label, pairs[i].before);
      } catch (const ZEFException&) {
        result.setBackComplete = false;
      }
    }
    if (outcome != nullptr) *outcome = result;
    throw;
  }
  if (outcome != nullptr) *outcome = result;
  return result;
}

}  // namespace zefkeydb
