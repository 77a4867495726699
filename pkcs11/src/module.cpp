// The Cryptoki entry points. C_GetFunctionList is the library's only
// exported symbol (see exports.map); every other function is reached
// through the list it returns.
//
// Every call runs under one lock: the application's mutex when it gives its
// callbacks without CKF_OS_LOCKING_OK, else the module's own; only the
// decryption of a key and its use for a signature or a decryption run
// outside it. Calls never keep a database open past their return (token.h).
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <p11-kit/pkcs11.h>
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "config.h"
#include "mechanisms.h"
#include "objects.h"
#include "openssl.h"
#include "token.h"
#include "zef/zefexception.h"

using namespace zefpkcs11;

namespace {

// Used unless ZEFKEYDB_PKCS11_WAIT holds a usable number; passed to each Token.
constexpr double kDefaultWaitSeconds = 5;
constexpr const char* kManufacturer = "zefkeydb";

// A session can have one search, one signature, one decryption and one digest under way at the
// same time, each with its own active state. Login is not kept here: it belongs to the token and
// is shared by the sessions of a slot.
struct Session {
  CK_SLOT_ID slot = 0;
  CK_FLAGS flags = 0;
  bool finding = false;
  // Handles collected when the search starts; foundNext is the position of the next one to hand
  // out.
  std::vector<CK_OBJECT_HANDLE> found;
  size_t foundNext = 0;
  KeyOperation sign;
  KeyOperation decrypt;
  DigestOperation digest;
};

struct State {
  bool initialized = false;
  CK_C_INITIALIZE_ARGS callbacks{};
  void* appMutex = nullptr;  // the application's, when its callbacks are used
  // A slot ID is an index into this vector, so its order must not change while the module is
  // initialised.
  std::vector<std::unique_ptr<Token>> tokens;
  std::map<CK_SESSION_HANDLE, std::unique_ptr<Session>> sessions;
  // Starts at 1 because 0 is the invalid handle in Cryptoki. It is not reset by C_Finalize, so an
  // old handle does not come to name a new session.
  CK_SESSION_HANDLE nextSession = 1;
};

State g_state;
std::mutex g_osMutex;  // guards g_state when the application's mutex is not used
std::once_flag g_atforkOnce;

// A forked child starts uninitialised, as the standard asks: it must call
// C_Initialize, and nothing of the parent's sessions or logins carries over.
// The parent's mutex may have been held by another of its threads.
void atforkChild() {
  // A new mutex is built over the old one without unlocking or destroying it, since its holder may
  // be a thread that does not exist in the child.
  new (&g_osMutex) std::mutex;
  State fresh;
  // After the swap the global state is uninitialised, and fresh holds the parent's sessions and
  // tokens until it is destroyed at the end of this function.
  std::swap(g_state, fresh);
  // The parent's objects are dropped without running the application's
  // callbacks, which belong to the parent's threads.
  fresh.appMutex = nullptr;
  for (auto& t : fresh.tokens) t->logout();
}

// Holds the call lock for the extent of a call.
class CallLock {
 public:
  // The mutex is remembered in app_, so that the destructor releases the same one that was taken
  // here.
  CallLock() : app_(g_state.appMutex) {
    if (app_ != nullptr) {
      g_state.callbacks.LockMutex(app_);
    } else {
      g_osMutex.lock();
    }
  }
  ~CallLock() {
    if (app_ != nullptr) {
      g_state.callbacks.UnlockMutex(app_);
    } else {
      g_osMutex.unlock();
    }
  }
  CallLock(const CallLock&) = delete;
  CallLock& operator=(const CallLock&) = delete;

 private:
  void* app_;
};

// Runs body under the call lock once the module is initialised; exceptions
// become return values.
template <class Body>
CK_RV guarded(Body body) {
  // The lock comes before the initialised test, so that C_Finalize in another thread cannot take
  // the state away between the test and the body. It is released after the result has been
  // computed, also when the body throws.
  CallLock lock;
  if (!g_state.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  try {
    // No exception may leave through the C interface. The helpers below throw CkError to return a
    // specific code from deep inside a body.
    return body();
  } catch (const CkError& e) {
    return e.rv;
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  } catch (const ZEFException& e) {
    traceMessage(std::string("call failed: ") + e.what());
    return CKR_FUNCTION_FAILED;
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}

// Fills a fixed-size Cryptoki text field. The cut respects character boundaries, so a long text
// may end a few bytes early, and those bytes stay blank.
void padded(CK_UTF8CHAR* field, size_t size, const std::string& text) {
  const std::string cut = cutUTF8(text, size);
  std::memset(field, ' ', size);
  // Padded with blanks, never terminated.
  std::memcpy(field, cut.data(), cut.size());  // NOLINT(bugprone-not-null-terminated-result)
}

Token& tokenOf(CK_SLOT_ID slot) {
  // Slot IDs are unsigned, so this one comparison covers the whole range, including the case of no
  // configured slots.
  if (slot >= g_state.tokens.size()) throw CkError{CKR_SLOT_ID_INVALID};
  return *g_state.tokens[slot];
}

// For calls that need the database to be there now; tokenOf alone accepts a slot whose token is
// absent.
Token& presentToken(CK_SLOT_ID slot) {
  Token& t = tokenOf(slot);
  if (!t.present()) throw CkError{CKR_TOKEN_NOT_PRESENT};
  return t;
}

// The reference is valid until the session is erased, so it must not be used after closeSession or
// outside the call lock.
Session& sessionOf(CK_SESSION_HANDLE handle) {
  auto it = g_state.sessions.find(handle);
  if (it == g_state.sessions.end()) throw CkError{CKR_SESSION_HANDLE_INVALID};
  return *it->second;
}

Token& tokenOfSession(const Session& s) { return tokenOf(s.slot); }

// The key operations pass their own code for an unknown handle, since Cryptoki distinguishes key
// handles from object handles.
const Object& objectOf(Session& s, CK_OBJECT_HANDLE handle, CK_RV invalid = CKR_OBJECT_HANDLE_INVALID) {
  const Object* o = tokenOfSession(s).object(handle);
  if (o == nullptr) throw CkError{invalid};
  return *o;
}

// A change needs a read-write session and the user logged in.
Token& writableToken(const Session& s) {
  // The order decides which code is reported when several conditions fail: the session's mode
  // first, then the login, then the token's protection.
  if ((s.flags & CKF_RW_SESSION) == 0) throw CkError{CKR_SESSION_READ_ONLY};
  Token& t = tokenOfSession(s);
  if (!t.loggedIn()) throw CkError{CKR_USER_NOT_LOGGED_IN};
  if (t.writeProtected()) throw CkError{CKR_TOKEN_WRITE_PROTECTED};
  return t;
}

// Login is shared by a slot's sessions, so operations that rely on it are ended in each of them.
// Digests and searches go on.
void endKeyOperations(CK_SLOT_ID slot) {
  for (auto& entry : g_state.sessions) {
    if (entry.second->slot != slot) continue;
    entry.second->sign.end();
    entry.second->decrypt.end();
  }
}

// The handle must exist, because the iterator is used without a test; callers check it or take it
// from the map.
void closeSession(CK_SESSION_HANDLE handle) {
  auto it = g_state.sessions.find(handle);
  // Read before the erase, which destroys the session.
  const CK_SLOT_ID slot = it->second->slot;
  g_state.sessions.erase(it);
  for (const auto& entry : g_state.sessions) {
    if (entry.second->slot == slot) return;
  }
  // The last session of a token ends its login.
  tokenOf(slot).logout();
}

// Copies a result out with the standard's length query and short-buffer rules.
CK_RV output(const Bytes& value, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
  // With a null buffer only the length is returned. With a short one the needed length is returned
  // beside the error, so the caller can allocate and ask again. Nothing is copied in either case.
  if (outLength == nullptr) return CKR_ARGUMENTS_BAD;
  if (out == nullptr) {
    *outLength = value.size();
    return CKR_OK;
  }
  if (*outLength < value.size()) {
    *outLength = value.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  std::memcpy(out, value.data(), value.size());
  *outLength = value.size();
  return CKR_OK;
}

// An object matches when it has every attribute of the template with the same bytes. An empty
// template therefore matches everything, and an attribute the object lacks rules it out.
bool matches(const Object& o, const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  for (CK_ULONG i = 0; i < count; ++i) {
    const Bytes* v = o.attribute(tmpl[i].type);
    if (v == nullptr || v->size() != tmpl[i].ulValueLen) return false;
    // An empty value is equal once the lengths agree, so the template's pointer, which may be null
    // then, is not read.
    if (!v->empty() && std::memcmp(v->data(), tmpl[i].pValue, v->size()) != 0) return false;
  }
  return true;
}

// False means a malformed value, not a missing one. When the type is absent, value keeps the
// caller's default and found is false. If the type is given twice, the last one counts.
bool ulongAttribute(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE type, CK_ULONG& value, bool& found) {
  found = false;
  for (CK_ULONG i = 0; i < count; ++i) {
    if (tmpl[i].type != type) continue;
    if (tmpl[i].pValue == nullptr || tmpl[i].ulValueLen != sizeof(CK_ULONG)) return false;
    // Copied bytewise because the application's pointer need not be aligned for a CK_ULONG.
    std::memcpy(&value, tmpl[i].pValue, sizeof value);
    found = true;
  }
  return true;
}

// Returns the first match, unlike ulongAttribute, where a later duplicate wins.
const CK_ATTRIBUTE* findAttribute(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE type) {
  for (CK_ULONG i = 0; i < count; ++i) {
    if (tmpl[i].type == type) return &tmpl[i];
  }
  return nullptr;
}

std::string textOf(const CK_ATTRIBUTE& a) {
  return a.pValue == nullptr ? std::string() : std::string(static_cast<const char*>(a.pValue), a.ulValueLen);
}

// A label for a certificate given without one: its subject's common name.
std::string defaultLabel(const Bytes& der) {
  X509Ptr cert = x509Of(der);
  char cn[256] = {0};
  // The result is negative when the subject has no common name. A name too long for the buffer is
  // cut to 255 bytes and terminated.
  if (cert && X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof cn) > 0) {
    return cn;
  }
  return "certificate";
}

// Shared by C_SignInit and C_DecryptInit. The checks run from the session to the login to the key,
// and KeyOperation::init then judges the mechanism. A failure leaves the session without an active
// operation of this kind.
CK_RV keyOperationInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey, bool decrypt) {
  return guarded([&] {
    Session& s = sessionOf(hSession);
    if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
    KeyOperation& op = decrypt ? s.decrypt : s.sign;
    // Tested before init, which would otherwise wipe the settings of the running operation.
    if (op.active()) return CKR_OPERATION_ACTIVE;
    Token& t = tokenOfSession(s);
    if (!t.loggedIn()) return CKR_USER_NOT_LOGGED_IN;
    const Object& key = objectOf(s, hKey, CKR_KEY_HANDLE_INVALID);
    if (key.objectClass != CKO_PRIVATE_KEY) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    const KeyRecord* record = t.record(key.recordId);
    if (record == nullptr) return CKR_KEY_HANDLE_INVALID;
    return op.init(*pMechanism, key, *record, decrypt);
  });
}

// The end of a sign or decrypt operation. Under the call lock it answers a
// length query or a short signature buffer (the operation stays active),
// gives the operation its input and takes it out of its session; the key is
// decrypted and used outside the lock, so that the sessions of other threads
// go on meanwhile. A decryption whose result does not fit goes back to its
// session, as the standard keeps the operation then.
CK_RV keyOperationFinish(CK_SESSION_HANDLE hSession, bool decrypt, CK_BYTE_PTR out, CK_ULONG_PTR outLength,
                         const std::function<CK_RV(KeyOperation&)>& input) {
  // These two locals carry what the work outside the lock needs, so that it touches neither the
  // session nor the token, which other threads may close or log out meanwhile.
  KeyOperation op;
  ZEFPasswordEncryptor password;
  CK_RV rv = guarded([&] {
    Session& s = sessionOf(hSession);
    KeyOperation& current = decrypt ? s.decrypt : s.sign;
    if (!current.active()) return CKR_OPERATION_NOT_INITIALIZED;
    // Without a place for the length the call cannot be answered or retried, so the operation ends
    // here, unlike in the two cases below.
    if (outLength == nullptr) {
      current.end();
      return CKR_ARGUMENTS_BAD;
    }
    if (out == nullptr) {
      *outLength = current.outputLength();
      return CKR_OK;
    }
    // Only signatures are checked this early, since their outputLength is exact. For decryption it
    // is an upper limit: a 2048-bit key reports 256 although the plaintext may be 10 bytes, so a
    // smaller buffer can still do.
    if (!decrypt && *outLength < current.outputLength()) {
      *outLength = current.outputLength();
      return CKR_BUFFER_TOO_SMALL;
    }
    Token& t = tokenOfSession(s);
    // The input is given after the size checks, so a C_Sign repeated with a larger buffer does not
    // feed its data to the digest twice. The login is tested again because it may have ended since
    // the init call.
    CK_RV given = t.loggedIn() ? input(current) : CKR_USER_NOT_LOGGED_IN;
    if (given != CKR_OK) {
      current.end();
      return given;
    }
    password = t.password();
    op = std::move(current);
    // A moved-from operation still reads as active until it is ended.
    current.end();  // NOLINT(bugprone-use-after-move)
    return CKR_OK;
  });
  // A length query also gives CKR_OK, but leaves op empty; op.active() tells it from a call that
  // has work to do.
  if (rv != CKR_OK || !op.active()) return rv;
  Bytes result;
  // This runs outside guarded, so it needs its own handlers to keep exceptions from the
  // application.
  try {
    rv = op.finish(password, result);
  } catch (const std::bad_alloc&) {
    rv = CKR_HOST_MEMORY;
  } catch (...) {
    rv = CKR_FUNCTION_FAILED;
  }
  if (rv == CKR_OK) rv = output(result, out, outLength);
  // The result may be a decrypted plaintext, so it is wiped before its memory is freed. This is
  // done after a failed copy as well.
  OPENSSL_cleanse(result.data(), result.size());
  if (rv == CKR_BUFFER_TOO_SMALL) {
    guarded([&] {
      auto it = g_state.sessions.find(hSession);
      // While the lock was free the session may have been closed or may have started another
      // decryption. The operation goes back only if the session still exists and its place is
      // free; otherwise it is ended below.
      if (it != g_state.sessions.end() && !it->second->decrypt.active()) it->second->decrypt = std::move(op);
      return CKR_OK;
    });
  }
  op.end();  // NOLINT(clang-analyzer-cplusplus.Move): ends a moved-from operation too
  return rv;
}

// Filled by g_setup when the library is loaded, and handed out by address.
CK_FUNCTION_LIST g_functions;

}  // namespace

extern "C" {

// Builds the state in steps: mutex, plugin, tokens. A failure undoes the steps taken so far in
// reverse order, and initialized is set last. Having no configured slots is not an error.
CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
  // The handler is registered once per process, because pthread_atfork has no way to remove it and
  // repeated cycles of C_Initialize and C_Finalize would stack it up.
  std::call_once(g_atforkOnce, [] { pthread_atfork(nullptr, nullptr, atforkChild); });
  // Locked directly rather than through CallLock, since the application's mutex is only created
  // further down.
  std::lock_guard<std::mutex> lock(g_osMutex);
  if (g_state.initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  CK_C_INITIALIZE_ARGS args{};
  if (pInitArgs != nullptr) {
    args = *static_cast<CK_C_INITIALIZE_ARGS*>(pInitArgs);
    if (args.pReserved != nullptr) return CKR_ARGUMENTS_BAD;
    const int given = (args.CreateMutex != nullptr) + (args.DestroyMutex != nullptr) + (args.LockMutex != nullptr) +
                      (args.UnlockMutex != nullptr);
    // The standard asks for all four callbacks or none; a partial set could not lock, unlock and
    // clean up.
    if (given != 0 && given != 4) return CKR_ARGUMENTS_BAD;
    // With CKF_OS_LOCKING_OK the module's own locks serve; otherwise the
    // application's callbacks, when it gives them.
    if (given == 4 && (args.flags & CKF_OS_LOCKING_OK) == 0) {
      void* m = nullptr;
      const CK_RV rv = args.CreateMutex(&m);
      if (rv != CKR_OK) return rv;
      g_state.callbacks = args;
      g_state.appMutex = m;
    }
  }
  // Undoes the creation of the application's mutex on the failure paths, and does nothing when
  // there is none.
  auto giveUpMutex = [] {
    if (g_state.appMutex != nullptr) g_state.callbacks.DestroyMutex(g_state.appMutex);
    g_state.appMutex = nullptr;
  };
  if (!Plugin::load()) {
    giveUpMutex();
    return CKR_GENERAL_ERROR;
  }
  try {
    double wait = kDefaultWaitSeconds;
    if (const char* w = std::getenv("ZEFKEYDB_PKCS11_WAIT")) {
      char* end = nullptr;
      const double v = std::strtod(w, &end);
      // end equals w when no number could be read. Negative values and NaN fail the comparison, so
      // the default stays. Text after the number is ignored: "3s" gives 3.
      if (end != w && v >= 0) wait = v;
    }
    const std::string path = configPath();
    std::vector<SlotConfig> slots = readConfig(path);
    if (slots.empty()) traceMessage("no database is configured in " + path);
    // Tokens are added in the order of the configuration, which fixes their slot IDs.
    for (SlotConfig& c : slots) g_state.tokens.push_back(std::make_unique<Token>(std::move(c), wait));
  } catch (const std::bad_alloc&) {
    // The tokens go before the plugin is unloaded, the same order as in C_Finalize.
    g_state.tokens.clear();
    Plugin::unload();
    giveUpMutex();
    return CKR_HOST_MEMORY;
  }
  // Until this is set, guarded answers every call with CKR_CRYPTOKI_NOT_INITIALIZED.
  g_state.initialized = true;
  return CKR_OK;
}

CK_RV C_Finalize(CK_VOID_PTR pReserved) {
  if (pReserved != nullptr) return CKR_ARGUMENTS_BAD;
  // Carries the application's mutex out of the inner block: it cannot be destroyed while CallLock
  // still holds it and has to unlock it. This is also why the function does not use guarded.
  void* appMutex = nullptr;
  {
    CallLock lock;
    if (!g_state.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    // Sessions go first, since their slots refer to the tokens. The tokens are logged out and
    // destroyed before the plugin is unloaded.
    g_state.sessions.clear();
    for (auto& t : g_state.tokens) t->logout();
    g_state.tokens.clear();
    Plugin::unload();
    g_state.initialized = false;
    appMutex = g_state.appMutex;
  }
  if (appMutex != nullptr) {
    std::lock_guard<std::mutex> lock(g_osMutex);
    g_state.appMutex = nullptr;
    g_state.callbacks.DestroyMutex(appMutex);
  }
  return CKR_OK;
}

CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
  return guarded([&] {
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    // Clears the fields that are not set below, such as flags.
    std::memset(pInfo, 0, sizeof *pInfo);
    pInfo->cryptokiVersion = {CRYPTOKI_VERSION_MAJOR, CRYPTOKI_VERSION_MINOR};
    padded(pInfo->manufacturerID, sizeof pInfo->manufacturerID, kManufacturer);
    padded(pInfo->libraryDescription, sizeof pInfo->libraryDescription, "zefkeydb key databases");
    pInfo->libraryVersion = {ZEFKEYDB_VERSION_MAJOR, ZEFKEYDB_VERSION_MINOR};
    return CKR_OK;
  });
}

// Follows the usual two-call pattern: a null list asks for the count, then a second call fetches
// the IDs. Presence is tested afresh each time, so the count may change in between; a list that
// has become too short gives CKR_BUFFER_TOO_SMALL with the new count.
CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
  return guarded([&] {
    if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
    std::vector<CK_SLOT_ID> slots;
    // The ID is the position among all tokens, so leaving out an absent one does not renumber the
    // others: with the second of three absent, the list is 0 and 2.
    for (CK_SLOT_ID i = 0; i < g_state.tokens.size(); ++i) {
      if (tokenPresent == CK_FALSE || g_state.tokens[i]->present()) slots.push_back(i);
    }
    if (pSlotList == nullptr) {
      *pulCount = slots.size();
      return CKR_OK;
    }
    if (*pulCount < slots.size()) {
      *pulCount = slots.size();
      return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(slots.begin(), slots.end(), pSlotList);
    *pulCount = slots.size();
    return CKR_OK;
  });
}

CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
  return guarded([&] {
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    // An absent token is no error here, because the slot itself exists as long as it is
    // configured.
    Token& t = tokenOf(slotID);
    std::memset(pInfo, 0, sizeof *pInfo);
    padded(pInfo->slotDescription, sizeof pInfo->slotDescription, t.config().base);
    padded(pInfo->manufacturerID, sizeof pInfo->manufacturerID, kManufacturer);
    // The database can come and go: the slot has a removable token.
    pInfo->flags = CKF_REMOVABLE_DEVICE | (t.present() ? CKF_TOKEN_PRESENT : 0);
    pInfo->hardwareVersion = {ZEFKEYDB_VERSION_MAJOR, ZEFKEYDB_VERSION_MINOR};
    pInfo->firmwareVersion = {ZEFKEYDB_VERSION_MAJOR, ZEFKEYDB_VERSION_MINOR};
    return CKR_OK;
  });
}

CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  return guarded([&] {
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    Token& t = presentToken(slotID);
    std::memset(pInfo, 0, sizeof *pInfo);
    padded(pInfo->label, sizeof pInfo->label, t.config().label);
    padded(pInfo->manufacturerID, sizeof pInfo->manufacturerID, kManufacturer);
    padded(pInfo->model, sizeof pInfo->model, "key database");
    // The serial number: 16 hex digits of the SHA-256 of the database's path.
    unsigned char md[32];
    unsigned int mdLength = 0;
    // Derived from the path, the number stays the same from one run to the next and differs
    // between databases, but it changes when the database is moved.
    EVP_Digest(t.config().base.data(), t.config().base.size(), md, &mdLength, EVP_sha256(), nullptr);
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < 8; ++i) {
      // Each byte gives two digits, high half first: 0xA7 becomes "a7". Eight bytes fill the 16
      // characters of the field.
      pInfo->serialNumber[2 * i] = static_cast<CK_UTF8CHAR>(kHex[md[i] >> 4]);
      pInfo->serialNumber[2 * i + 1] = static_cast<CK_UTF8CHAR>(kHex[md[i] & 15]);
    }
    // Private keys need the database password; the token exists and has one.
    pInfo->flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
    if (t.writeProtected()) pInfo->flags |= CKF_WRITE_PROTECTED;
    // Counted from the open sessions on each call, so there is no separate counter to keep in
    // step.
    CK_ULONG count = 0, rwCount = 0;
    for (const auto& entry : g_state.sessions) {
      if (entry.second->slot != slotID) continue;
      ++count;
      if ((entry.second->flags & CKF_RW_SESSION) != 0) ++rwCount;
    }
    pInfo->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
    pInfo->ulSessionCount = count;
    pInfo->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
    pInfo->ulRwSessionCount = rwCount;
    pInfo->ulMaxPinLen = 1024;
    // C_Login accepts an empty PIN, so the least length is 0.
    pInfo->ulMinPinLen = 0;
    // Tells the application that the memory figures are not known, which 0 would not.
    pInfo->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
    pInfo->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    pInfo->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    pInfo->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    pInfo->hardwareVersion = {ZEFKEYDB_VERSION_MAJOR, ZEFKEYDB_VERSION_MINOR};
    pInfo->firmwareVersion = {ZEFKEYDB_VERSION_MAJOR, ZEFKEYDB_VERSION_MINOR};
    // The field has a meaning only with CKF_CLOCK_ON_TOKEN, which is not among the flags above.
    std::memset(pInfo->utcTime, ' ', sizeof pInfo->utcTime);
    return CKR_OK;
  });
}

CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount) {
  return guarded([&] {
    // Called for its checks alone: it throws for an unknown slot or an absent token. The
    // mechanisms are the same for all slots.
    presentToken(slotID);
    const std::vector<CK_MECHANISM_TYPE>& list = mechanismList();
    if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
    if (pMechanismList == nullptr) {
      *pulCount = list.size();
      return CKR_OK;
    }
    if (*pulCount < list.size()) {
      *pulCount = list.size();
      return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(list.begin(), list.end(), pMechanismList);
    *pulCount = list.size();
    return CKR_OK;
  });
}

CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
  return guarded([&] {
    presentToken(slotID);
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    return mechanismInfo(type, *pInfo) ? CKR_OK : CKR_MECHANISM_INVALID;
  });
}

CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR phSession) {
  return guarded([&] {
    if (phSession == nullptr) return CKR_ARGUMENTS_BAD;
    // Cryptoki requires this flag on every open; its absence once meant a parallel session.
    if ((flags & CKF_SERIAL_SESSION) == 0) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    Token& t = presentToken(slotID);
    // Refused here already, so that the application learns of it before its first change.
    // writableToken tests again, as the protection may change while the session is open.
    if ((flags & CKF_RW_SESSION) != 0 && t.writeProtected()) return CKR_TOKEN_WRITE_PROTECTED;
    auto s = std::make_unique<Session>();
    s->slot = slotID;
    // Keeps the two known bits and drops others, since C_GetSessionInfo returns this value.
    s->flags = flags & (CKF_SERIAL_SESSION | CKF_RW_SESSION);
    const CK_SESSION_HANDLE h = g_state.nextSession++;
    g_state.sessions[h] = std::move(s);
    *phSession = h;
    return CKR_OK;
  });
}

CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
  return guarded([&] {
    // Throws for an unknown handle, which closeSession relies on.
    sessionOf(hSession);
    closeSession(hSession);
    return CKR_OK;
  });
}

CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
  return guarded([&] {
    tokenOf(slotID);
    // The handles are collected first because closeSession erases from the map that this loop
    // walks.
    std::vector<CK_SESSION_HANDLE> handles;
    for (const auto& entry : g_state.sessions) {
      if (entry.second->slot == slotID) handles.push_back(entry.first);
    }
    for (CK_SESSION_HANDLE h : handles) closeSession(h);
    return CKR_OK;
  });
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
  return guarded([&] {
    Session& s = sessionOf(hSession);
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    const bool rw = (s.flags & CKF_RW_SESSION) != 0;
    pInfo->slotID = s.slot;
    // The state combines the session's own mode with the token's login, so a login through one
    // session changes the reported state of the others on its slot.
    if (tokenOfSession(s).loggedIn()) {
      pInfo->state = rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
    } else {
      pInfo->state = rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
    }
    pInfo->flags = s.flags;
    pInfo->ulDeviceError = 0;
    return CKR_OK;
  });
}

CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  return guarded([&] {
    Session& s = sessionOf(hSession);
    // This user type confirms a single operation in progress, and no operation here waits for such
    // a login.
    if (userType == CKU_CONTEXT_SPECIFIC) return CKR_OPERATION_NOT_INITIALIZED;
    // The database has one password: the user's PIN. There is no officer.
    if (userType != CKU_USER) return CKR_USER_TYPE_INVALID;
    if (pPin == nullptr && ulPinLen != 0) return CKR_ARGUMENTS_BAD;
    Token& t = tokenOfSession(s);
    // The login may come from another session of the same slot, since the token holds it.
    if (t.loggedIn()) return CKR_USER_ALREADY_LOGGED_IN;
    const ZEFPasswordEncryptor pin(pPin, pPin == nullptr ? 0 : ulPinLen);
    return t.login(pin);
  });
}

CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
  return guarded([&] {
    Session& s = sessionOf(hSession);
    Token& t = tokenOfSession(s);
    if (!t.loggedIn()) return CKR_USER_NOT_LOGGED_IN;
    // Ended while still logged in, so that no signature or decryption begun under this login
    // outlives it.
    endKeyOperations(s.slot);
    t.logout();
    return CKR_OK;
  });
}

// Accepts an X.509 certificate, works out the object it would become and checks the template
// against that before anything is written. The handle returned is looked up afterwards among the
// token's objects.
CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                     CK_OBJECT_HANDLE_PTR phObject) {
  return guarded([&] {
    Session& s = sessionOf(hSession);
    if ((pTemplate == nullptr && ulCount != 0) || phObject == nullptr) return CKR_ARGUMENTS_BAD;
    Token& t = writableToken(s);
    // The certificate type may be left out and then counts as X.509; the class has no such default
    // and is required below.
    CK_ULONG cls = 0, certType = CKC_X_509;
    bool hasClass = false, hasType = false;
    if (!ulongAttribute(pTemplate, ulCount, CKA_CLASS, cls, hasClass) ||
        !ulongAttribute(pTemplate, ulCount, CKA_CERTIFICATE_TYPE, certType, hasType)) {
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (!hasClass) return CKR_TEMPLATE_INCOMPLETE;
    // Only certificates: a key enters the database with its certificate.
    if (cls != CKO_CERTIFICATE || certType != CKC_X_509) return CKR_ATTRIBUTE_VALUE_INVALID;
    const CK_ATTRIBUTE* value = findAttribute(pTemplate, ulCount, CKA_VALUE);
    if (value == nullptr || value->pValue == nullptr) return CKR_TEMPLATE_INCOMPLETE;
    KeyRecord record;
    record.certificate = bytesOf(value->pValue, value->ulValueLen);
    const CK_ATTRIBUTE* label = findAttribute(pTemplate, ulCount, CKA_LABEL);
    record.label = label != nullptr ? textOf(*label) : defaultLabel(record.certificate);
    std::vector<Object> would;
    try {
      // Builds the objects from the record without storing them. An exception here means that the
      // given bytes do not serve as a certificate.
      would = objectsOf(record, false, true);
    } catch (const ZEFException&) {
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    // Every other attribute given must be what the certificate makes it.
    for (CK_ULONG i = 0; i < ulCount; ++i) {
      // An attribute the certificate object does not have is refused as a type, and one with a
      // different value as a value, so the application is not led to believe that a setting was
      // stored when it was not.
      const Bytes* v = would[0].attribute(pTemplate[i].type);
      if (v == nullptr) return CKR_ATTRIBUTE_TYPE_INVALID;
      if (v->size() != pTemplate[i].ulValueLen ||
          (!v->empty() && std::memcmp(v->data(), pTemplate[i].pValue, v->size()) != 0)) {
        return CKR_ATTRIBUTE_VALUE_INVALID;
      }
    }
    t.createCertificate(record.certificate, record.label);
    // The new object is recognised by its exact certificate bytes. The class is tested as well,
    // since other objects may also have a CKA_VALUE.
    for (const Object& o : t.objects()) {
      const Bytes* v = o.attribute(CKA_VALUE);
      if (o.objectClass == CKO_CERTIFICATE && v != nullptr && *v == record.certificate) {
        *phObject = o.handle;
        return CKR_OK;
      }
    }
    return CKR_FUNCTION_FAILED;
  });
}

CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  return guarded([&] {
    Session& s = sessionOf(hSession);
    Token& t = writableToken(s);
    const Object& o = objectOf(s, hObject);
    const Bytes* destroyable = o.attribute(CKA_DESTROYABLE);
    if (destroyable == nullptr || (*destroyable)[0] == CK_FALSE) return CKR_ACTION_PROHIBITED;
    // o refers to an object owned by the token, whose objects destroy is about to change. The copy
    // keeps its values throughout. C_SetAttributeValue does the same.
    const Object copy = o;
    t.destroy(copy);
    return CKR_OK;
  });
}

// Goes through the whole template even after a failure, so that each entry gets a length or the
// unavailable mark. A sensitive attribute decides the return value wherever it stands; otherwise
// the first failure does. An unknown type followed by a short buffer gives
// CKR_ATTRIBUTE_TYPE_INVALID.
CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                          CK_ULONG ulCount) {
  return guarded([&] {
    Session& s = sessionOf(hSession);
    if (pTemplate == nullptr && ulCount != 0) return CKR_ARGUMENTS_BAD;
    const Object& o = objectOf(s, hObject);
    CK_RV rv = CKR_OK;
    for (CK_ULONG i = 0; i < ulCount; ++i) {
      CK_ATTRIBUTE& a = pTemplate[i];
      const Bytes* v = o.attribute(a.type);
      // Tested before the missing case, so a sensitive attribute is reported as such whether or
      // not the object holds a value for it.
      if (o.isPrivate() && isSensitiveAttribute(a.type)) {
        a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        rv = CKR_ATTRIBUTE_SENSITIVE;
      } else if (v == nullptr) {
        a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        if (rv == CKR_OK) rv = CKR_ATTRIBUTE_TYPE_INVALID;
      } else if (a.pValue == nullptr) {
        // A null pointer asks for the length alone, so an application can size its buffers with a
        // first call.
        a.ulValueLen = v->size();
      } else if (a.ulValueLen < v->size()) {
        a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        if (rv == CKR_OK) rv = CKR_BUFFER_TOO_SMALL;
      } else {
        if (!v->empty()) std::memcpy(a.pValue, v->data(), v->size());
        a.ulValueLen = v->size();
      }
    }
    return rv;
  });
}

CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                          CK_ULONG ulCount) {
  return guarded([&] {
    Session& s = sessionOf(hSession);
    if (pTemplate == nullptr && ulCount != 0) return CKR_ARGUMENTS_BAD;
    Token& t = writableToken(s);
    const Object& o = objectOf(s, hObject);
    const CK_ATTRIBUTE* label = nullptr;
    // The whole template is checked before the change, so one that mixes the label with another
    // attribute alters nothing. Of several labels the last is taken.
    for (CK_ULONG i = 0; i < ulCount; ++i) {
      // The label is the record's; everything else follows from the certificate.
      if (pTemplate[i].type != CKA_LABEL) return CKR_ATTRIBUTE_READ_ONLY;
      label = &pTemplate[i];
    }
    if (label == nullptr) return CKR_OK;
    const Object copy = o;
    const std::string text = textOf(*label);
    const Bytes* current = copy.attribute(CKA_LABEL);
    // An unchanged label succeeds without a write to the database.
    if (current != nullptr && *current == bytesOf(text)) return CKR_OK;
    t.setLabel(copy, text);
    return CKR_OK;
  });
}

// Collects the matching handles at once. The search is a snapshot: objects that appear later are
// not in it, and a handle may have become invalid by the time the application uses it.
CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  return guarded([&] {
    Session& s = sessionOf(hSession);
    if (pTemplate == nullptr && ulCount != 0) return CKR_ARGUMENTS_BAD;
    if (s.finding) return CKR_OPERATION_ACTIVE;
    s.found.clear();
    for (const Object& o : tokenOfSession(s).objects()) {
      if (matches(o, pTemplate, ulCount)) s.found.push_back(o.handle);
    }
    s.foundNext = 0;
    s.finding = true;
    return CKR_OK;
  });
}

CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                    CK_ULONG_PTR pulObjectCount) {
  return guarded([&] {
    Session& s = sessionOf(hSession);
    if (!s.finding) return CKR_OPERATION_NOT_INITIALIZED;
    if (pulObjectCount == nullptr || (phObject == nullptr && ulMaxObjectCount != 0)) return CKR_ARGUMENTS_BAD;
    // Each call continues where the last one stopped, and a count of 0 tells the application that
    // the search is over. Five matches fetched two at a time give 2, 2, 1 and 0.
    CK_ULONG n = 0;
    while (n < ulMaxObjectCount && s.foundNext < s.found.size()) phObject[n++] = s.found[s.foundNext++];
    *pulObjectCount = n;
    return CKR_OK;
  });
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
  return guarded([&] {
    Session& s = sessionOf(hSession);
    if (!s.finding) return CKR_OPERATION_NOT_INITIALIZED;
    // The search stays active until this call, even when its handles are used up, and
    // C_FindObjectsInit refuses to start another until then.
    s.finding = false;
    s.found.clear();
    return CKR_OK;
  });
}

CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return keyOperationInit(hSession, pMechanism, hKey, false);
}

CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
             CK_ULONG_PTR pulSignatureLen) {
  return keyOperationFinish(hSession, false, pSignature, pulSignatureLen, [&](KeyOperation& op) {
    if (pData == nullptr && ulDataLen != 0) return CKR_ARGUMENTS_BAD;
    // A hash-and-sign mechanism adds the data to its digest; the others take it as their whole
    // input.
    op.input(pData, ulDataLen);
    return CKR_OK;
  });
}

CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return guarded([&] {
    Session& s = sessionOf(hSession);
    if (!s.sign.active()) return CKR_OPERATION_NOT_INITIALIZED;
    // The raw mechanisms (RSA_PKCS, RSA_PKCS_PSS, ECDSA) are single-part only.
    const CK_RV refused = !s.sign.allowsMultiPart()            ? CKR_FUNCTION_NOT_SUPPORTED
                          : pPart == nullptr && ulPartLen != 0 ? CKR_ARGUMENTS_BAD
                                                               : CKR_OK;
    if (refused != CKR_OK) {
      // A failed update ends the operation, as Cryptoki asks, so the application has to start
      // again with C_SignInit. The same holds for a failing digest below.
      s.sign.end();
      return refused;
    }
    const CK_RV rv = s.sign.update(pPart, ulPartLen);
    if (rv != CKR_OK) s.sign.end();
    return rv;
  });
}

CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  // The data came in through C_SignUpdate, so there is nothing to add. With no update before it,
  // the signature is over an empty message where the mechanism allows that.
  return keyOperationFinish(hSession, false, pSignature, pulSignatureLen, [](KeyOperation&) { return CKR_OK; });
}

CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return keyOperationInit(hSession, pMechanism, hKey, true);
}

CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData,
                CK_ULONG_PTR pulDataLen) {
  return keyOperationFinish(hSession, true, pData, pulDataLen, [&](KeyOperation& op) {
    if (pEncryptedData == nullptr && ulEncryptedDataLen != 0) return CKR_ARGUMENTS_BAD;
    // Replaces the earlier input rather than adding to it, so a call repeated after
    // CKR_BUFFER_TOO_SMALL does not double the ciphertext.
    op.setData(pEncryptedData, ulEncryptedDataLen);
    return CKR_OK;
  });
}

CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
  return guarded([&] {
    Session& s = sessionOf(hSession);
    if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
    if (s.digest.active()) return CKR_OPERATION_ACTIVE;
    return s.digest.init(*pMechanism);
  });
}

namespace {
// Ends a digest for C_Digest, which passes its data, and for C_DigestFinal, which passes null. A
// length query or a short buffer returns before the data is hashed, so the repeated call starts
// from the same digest state.
CK_RV digestFinish(Session& s, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen, const uint8_t* data, size_t length) {
  if (pulDigestLen == nullptr) {
    s.digest.end();
    return CKR_ARGUMENTS_BAD;
  }
  const size_t size = s.digest.outputLength();
  if (pDigest == nullptr || *pulDigestLen < size) {
    const CK_RV rv = pDigest == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
    *pulDigestLen = size;
    return rv;
  }
  if (data != nullptr) s.digest.update(data, length);
  Bytes md;
  s.digest.finish(md);
  // Makes the session ready for the next C_DigestInit. The buffer was found large enough above, so
  // the copy that follows has no need of the operation.
  s.digest.end();
  return output(md, pDigest, pulDigestLen);
}
}  // namespace

CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
               CK_ULONG_PTR pulDigestLen) {
  return guarded([&] {
    Session& s = sessionOf(hSession);
    if (!s.digest.active()) return CKR_OPERATION_NOT_INITIALIZED;
    if (pData == nullptr && ulDataLen != 0) {
      s.digest.end();
      return CKR_ARGUMENTS_BAD;
    }
    // Gives digestFinish a non-null pointer for an empty message. The length is 0 then, so this
    // byte does not enter the digest.
    static const uint8_t kNothing = 0;
    return digestFinish(s, pDigest, pulDigestLen, pData != nullptr ? pData : &kNothing, ulDataLen);
  });
}

CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return guarded([&] {
    Session& s = sessionOf(hSession);
    if (!s.digest.active()) return CKR_OPERATION_NOT_INITIALIZED;
    if (pPart == nullptr && ulPartLen != 0) {
      s.digest.end();
      return CKR_ARGUMENTS_BAD;
    }
    if (ulPartLen != 0) s.digest.update(pPart, ulPartLen);
    return CKR_OK;
  });
}

CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  return guarded([&] {
    Session& s = sessionOf(hSession);
    if (!s.digest.active()) return CKR_OPERATION_NOT_INITIALIZED;
    return digestFinish(s, pDigest, pulDigestLen, nullptr, 0);
  });
}

CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen) {
  return guarded([&] {
    sessionOf(hSession);
    if (pRandomData == nullptr && ulRandomLen != 0) return CKR_ARGUMENTS_BAD;
    for (CK_ULONG done = 0; done < ulRandomLen;) {
      // RAND_bytes takes an int while the request is a CK_ULONG, so the work is done in pieces of
      // at most 1 MiB. A request of 2.5 MiB takes three calls, the last for half a MiB.
      const int n = static_cast<int>(std::min<CK_ULONG>(ulRandomLen - done, 1 << 20));
      if (RAND_bytes(pRandomData + done, n) != 1) return CKR_FUNCTION_FAILED;
      done += static_cast<CK_ULONG>(n);
    }
    return CKR_OK;
  });
}

CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG) {
  // The session is still checked, so a bad handle is reported before the refusal. The two
  // functions after this one do the same.
  return guarded([&] {
    sessionOf(hSession);
    return CKR_RANDOM_SEED_NOT_SUPPORTED;
  });
}

CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE hSession) {
  return guarded([&] {
    sessionOf(hSession);
    // A fixed answer that Cryptoki keeps for these two calls from the time of parallel sessions.
    return CKR_FUNCTION_NOT_PARALLEL;
  });
}

CK_RV C_CancelFunction(CK_SESSION_HANDLE hSession) {
  return guarded([&] {
    sessionOf(hSession);
    return CKR_FUNCTION_NOT_PARALLEL;
  });
}

// Works without the lock and before C_Initialize, because the application needs this list to find
// C_Initialize in the first place.
CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  if (ppFunctionList == nullptr) return CKR_ARGUMENTS_BAD;
  *ppFunctionList = &g_functions;
  return CKR_OK;
}

}  // extern "C"

namespace {

// What the module does not do: no key generation, wrapping, encryption or
// verification (the peers verify with the certificate), no PIN changes.
CK_RV notSupported() { return CKR_FUNCTION_NOT_SUPPORTED; }

// One instance is made for each argument list, so that every unsupported entry has a function of
// the exact type its caller expects. The arguments are ignored, but an uninitialised module is
// still reported first.
template <class... Args>
CK_RV unsupported(Args...) {
  CallLock lock;
  return g_state.initialized ? notSupported() : CKR_CRYPTOKI_NOT_INITIALIZED;
}

// Both parameters must agree on F, so an entry assigned a function of another signature does not
// compile.
template <class F>
void fill(F*& slot, F* function) {
  slot = function;
}

// Takes the argument types from the slot itself, so no signature has to be spelled out for what is
// not supported.
template <class R, class... Args>
void fillUnsupported(R (*&slot)(Args...)) {
  slot = &unsupported<Args...>;
}

// Every entry gets a function, supported or not. An application may call through the list without
// testing for null, so a slot left out here would crash it.
struct FunctionListSetup {
  FunctionListSetup() {
    CK_FUNCTION_LIST& f = g_functions;
    f.version = {CRYPTOKI_VERSION_MAJOR, CRYPTOKI_VERSION_MINOR};
    fill(f.C_Initialize, C_Initialize);
    fill(f.C_Finalize, C_Finalize);
    fill(f.C_GetInfo, C_GetInfo);
    fill(f.C_GetFunctionList, C_GetFunctionList);
    fill(f.C_GetSlotList, C_GetSlotList);
    fill(f.C_GetSlotInfo, C_GetSlotInfo);
    fill(f.C_GetTokenInfo, C_GetTokenInfo);
    fill(f.C_GetMechanismList, C_GetMechanismList);
    fill(f.C_GetMechanismInfo, C_GetMechanismInfo);
    // Setting up a token and changing its PIN stay outside this interface; the entries only answer
    // that they are not supported.
    fillUnsupported(f.C_InitToken);
    fillUnsupported(f.C_InitPIN);
    fillUnsupported(f.C_SetPIN);
    fill(f.C_OpenSession, C_OpenSession);
    fill(f.C_CloseSession, C_CloseSession);
    fill(f.C_CloseAllSessions, C_CloseAllSessions);
    fill(f.C_GetSessionInfo, C_GetSessionInfo);
    fillUnsupported(f.C_GetOperationState);
    fillUnsupported(f.C_SetOperationState);
    fill(f.C_Login, C_Login);
    fill(f.C_Logout, C_Logout);
    fill(f.C_CreateObject, C_CreateObject);
    fillUnsupported(f.C_CopyObject);
    fill(f.C_DestroyObject, C_DestroyObject);
    fillUnsupported(f.C_GetObjectSize);
    fill(f.C_GetAttributeValue, C_GetAttributeValue);
    fill(f.C_SetAttributeValue, C_SetAttributeValue);
    fill(f.C_FindObjectsInit, C_FindObjectsInit);
    fill(f.C_FindObjects, C_FindObjects);
    fill(f.C_FindObjectsFinal, C_FindObjectsFinal);
    fillUnsupported(f.C_EncryptInit);
    fillUnsupported(f.C_Encrypt);
    fillUnsupported(f.C_EncryptUpdate);
    fillUnsupported(f.C_EncryptFinal);
    fill(f.C_DecryptInit, C_DecryptInit);
    fill(f.C_Decrypt, C_Decrypt);
    // RSA decryption is single-part only.
    fillUnsupported(f.C_DecryptUpdate);
    fillUnsupported(f.C_DecryptFinal);
    fill(f.C_DigestInit, C_DigestInit);
    fill(f.C_Digest, C_Digest);
    fill(f.C_DigestUpdate, C_DigestUpdate);
    fillUnsupported(f.C_DigestKey);
    fill(f.C_DigestFinal, C_DigestFinal);
    fill(f.C_SignInit, C_SignInit);
    fill(f.C_Sign, C_Sign);
    fill(f.C_SignUpdate, C_SignUpdate);
    fill(f.C_SignFinal, C_SignFinal);
    fillUnsupported(f.C_SignRecoverInit);
    fillUnsupported(f.C_SignRecover);
    fillUnsupported(f.C_VerifyInit);
    fillUnsupported(f.C_Verify);
    fillUnsupported(f.C_VerifyUpdate);
    fillUnsupported(f.C_VerifyFinal);
    fillUnsupported(f.C_VerifyRecoverInit);
    fillUnsupported(f.C_VerifyRecover);
    // The combined operations are refused too, although digests and signatures are offered
    // separately.
    fillUnsupported(f.C_DigestEncryptUpdate);
    fillUnsupported(f.C_DecryptDigestUpdate);
    fillUnsupported(f.C_SignEncryptUpdate);
    fillUnsupported(f.C_DecryptVerifyUpdate);
    fillUnsupported(f.C_GenerateKey);
    fillUnsupported(f.C_GenerateKeyPair);
    fillUnsupported(f.C_WrapKey);
    fillUnsupported(f.C_UnwrapKey);
    fillUnsupported(f.C_DeriveKey);
    fill(f.C_SeedRandom, C_SeedRandom);
    fill(f.C_GenerateRandom, C_GenerateRandom);
    fill(f.C_GetFunctionStatus, C_GetFunctionStatus);
    fill(f.C_CancelFunction, C_CancelFunction);
    fillUnsupported(f.C_WaitForSlotEvent);
  }
};
// Its constructor runs while the library is being loaded, before the application can call
// C_GetFunctionList. It stands in the same source as g_functions, so no order between separate
// sources is relied on.
const FunctionListSetup g_setup;

}  // namespace
