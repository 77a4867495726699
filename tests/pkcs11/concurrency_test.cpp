// Threads, other processes holding the database, files changed behind the
// module's back, fork and finalisation.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "tokenfixture.h"
#include "zef/zeffile.h"

namespace zeftest {
namespace {

// Tests the module when others work beside it: threads with their own sessions, a second holder of
// the key file, the command line tool changing the files, a forked child, and a finalise in
// mid-session. The four mutex functions are handed to C_Initialize as the application's locks and
// count their use here. Hold plays the other process by keeping the key file open exclusively for
// as long as the object lives or until release. Settings in the environment are made before the
// module is initialised again.
std::atomic<int> g_locks{0};
CK_RV createMutex(void** m) {
  *m = new std::mutex;
  return CKR_OK;
}
CK_RV destroyMutex(void* m) {
  delete static_cast<std::mutex*>(m);
  return CKR_OK;
}
CK_RV lockMutex(void* m) {
  // Counted before the lock is taken, so threads may do this at the same moment, which is why the
  // counter is atomic.
  ++g_locks;
  static_cast<std::mutex*>(m)->lock();
  return CKR_OK;
}
CK_RV unlockMutex(void* m) {
  static_cast<std::mutex*>(m)->unlock();
  return CKR_OK;
}

// Holds a database's key file as a read-write connection of another process does.
class Hold {
 public:
  explicit Hold(const std::string& keyFile) { zef_openExclusive(fd_, keyFile, O_RDWR, 0600); }
  ~Hold() { release(); }
  bool held() const { return fd_ >= 0; }
  // Resetting fd_ makes a second call harmless: the destructor runs after an explicit release, and
  // by then the same number could belong to another open file.
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

TEST_F(TokenTest, SessionsOfSeveralThreadsSignAtOnceUnderTheApplicationsLocks) {
  for (bool osLocking : {false, true}) {
    CK_C_INITIALIZE_ARGS args{createMutex, destroyMutex, lockMutex, unlockMutex, osLocking ? CKF_OS_LOCKING_OK : 0,
                              nullptr};
    reinitialize(&args);
    // Set back after the initialisation, so only locks taken by the work below are counted.
    g_locks = 0;
    CK_SESSION_HANDLE first = open();
    ASSERT_EQ(login(first), CKR_OK);
    const CK_OBJECT_HANDLE key = object(first, "ec", CKO_PRIVATE_KEY);
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    threads.reserve(4);
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        CK_SESSION_HANDLE s = 0;
        // No login here: in PKCS #11 the login of the first session holds for all sessions the
        // application has with the token. A thread that gets no session just returns, and the
        // missing signatures show in the total of 4 threads times 2.
        if (p11->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) return;
        for (int j = 0; j < 2; ++j) {
          CK_MECHANISM m{CKM_ECDSA_SHA256, nullptr, 0};
          uint8_t data[] = "data";
          // Room for r and s of 32 bytes each, the raw form of the signature. Of data, 4 bytes are
          // signed, without the closing zero.
          uint8_t sig[64];
          CK_ULONG n = sizeof sig;
          if (p11->C_SignInit(s, &m, key) == CKR_OK && p11->C_Sign(s, data, 4, sig, &n) == CKR_OK && n == 64) ++good;
        }
        p11->C_CloseSession(s);
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(good, 8);
    // With CKF_OS_LOCKING_OK the module's own locks serve.
    EXPECT_EQ(g_locks > 0, !osLocking);
  }
}

TEST_F(TokenTest, AHeldDatabaseIsWaitedForThenTheCallFailsWithTheReasonTraced) {
  const std::string trace = work_.file("trace");
  setenv("ZEFKEYDB_PKCS11_WAIT", "0.5", 1);
  setenv("ZEFKEYDB_PKCS11_TRACE", trace.c_str(), 1);
  reinitialize();
  // Removed once the module is initialised; the trace goes on all the same, as the file read below
  // shows.
  unsetenv("ZEFKEYDB_PKCS11_TRACE");
  CK_SESSION_HANDLE s = open();
  {
    Hold hold(db_->base + ".keydb");
    ASSERT_TRUE(hold.held());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(login(s), CKR_FUNCTION_FAILED);
    // Only a lower bound, since a busy machine may take longer than the wait of 0.5 s.
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.5);
  }
  const std::string text = readFile(trace);
  EXPECT_NE(text.find("login to " + db_->base), std::string::npos) << text;
  EXPECT_NE(text.find("574010"), std::string::npos);
  // A hold let go in time is waited for.
  {
    Hold hold(db_->base + ".keydb");
    std::thread releaser([&] {
      // 100 ms lies well inside the 0.5 s that the login waits.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      hold.release();
    });
    // An EXPECT, not an ASSERT: returning here would destroy a thread that was not joined, which
    // ends the process.
    EXPECT_EQ(login(s), CKR_OK);
    releaser.join();
  }
  // Logged in, the module holds nothing: another process may take the database.
  Hold other(db_->base + ".keydb");
  EXPECT_TRUE(other.held());
  // Found while other still holds the file, so the private keys come from memory.
  EXPECT_EQ(find(s, {ulongAttr(CKA_CLASS, CKO_PRIVATE_KEY)}).size(), 5u);
  // Neither PIN nor key reached the trace.
  ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
  // Keeps the fixture's flag in step with the C_Finalize just made.
  initialized_ = false;
  EXPECT_EQ(readFile(trace).find(KeyDatabase::kPassword), std::string::npos);
}

TEST_F(TokenTest, ObjectsAreReadAgainWhenTheFilesChange) {
  copyDatabase(db_->base, work_.file("copy"));
  writeFile(work_.file("pw"), KeyDatabase::kPassword);
  writeConfig(work_.file("copy") + "\n");
  setenv("ZEFKEYDB_PKCS11_WAIT", "30", 1);
  reinitialize();
  CK_SESSION_HANDLE s = open();
  ASSERT_EQ(login(s), CKR_OK);
  const CK_OBJECT_HANDLE ecKey = object(s, "ec", CKO_PRIVATE_KEY);
  mustRun(work_.path(), tool() + " self-sign --db copy --password-file pw --label late --subject CN=late");
  mustRun(work_.path(), tool() + " rename --db copy --password-file pw --label rsa --to renamed");
  // One record with a key shows as three objects under the same label, the certificate and the
  // private key among them.
  EXPECT_EQ(find(s, {textAttr(CKA_LABEL, "late")}).size(), 3u);
  EXPECT_EQ(find(s, {textAttr(CKA_LABEL, "renamed")}).size(), 3u);
  // The handles of the records that stayed are the same.
  EXPECT_EQ(object(s, "ec", CKO_PRIVATE_KEY), ecKey);
  // A change behind a hold: what is in memory serves at once, without the
  // wait (30 s here) that a login would make; the change shows after the hold.
  mustRun(work_.path(), tool() + " rename --db copy --password-file pw --label late --to later");
  {
    Hold hold(work_.file("copy.keydb"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(find(s, {textAttr(CKA_LABEL, "later")}).size(), 0u);
    // The bound of 10 s leaves room for a slow machine and still lies far below the 30 s that
    // waiting would take.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 10);
  }
  EXPECT_EQ(find(s, {textAttr(CKA_LABEL, "later")}).size(), 3u);
  // A new password ends the login that the old one made.
  writeFile(work_.file("pw2"), "another password");
  mustRun(work_.path(), tool() + " password --db copy --password-file pw --new-password-file pw2");
  // The session stays open but falls back to the public state, in which no object is shown.
  EXPECT_TRUE(find(s, {}).empty());
  CK_SESSION_INFO info;
  ASSERT_EQ(p11->C_GetSessionInfo(s, &info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RO_PUBLIC_SESSION);
  EXPECT_EQ(login(s), CKR_PIN_INCORRECT);
  EXPECT_EQ(login(s, "another password"), CKR_OK);
}

TEST_F(TokenTest, AForkedChildInitialisesAfresh) {
  CK_SESSION_HANDLE s = open();
  ASSERT_EQ(login(s), CKR_OK);
  const pid_t pid = fork();
  if (pid == 0) {
    // The child reports through its exit code, one bit for each step, because a failed expectation
    // in it would not reach the parent. A code of 24, for example, means that login (8) and
    // signing (16) failed.
    int code = 0;
    CK_ULONG n = 0;
    if (p11->C_GetSlotList(CK_FALSE, nullptr, &n) != CKR_CRYPTOKI_NOT_INITIALIZED) code |= 1;
    if (p11->C_Initialize(nullptr) != CKR_OK) code |= 2;
    CK_SESSION_HANDLE c = 0;
    if (p11->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &c) != CKR_OK) code |= 4;
    if (login(c) != CKR_OK) code |= 8;
    CK_MECHANISM m{CKM_ECDSA_SHA256, nullptr, 0};
    uint8_t data[] = "x", sig[64];
    CK_ULONG len = sizeof sig;
    std::vector<CK_OBJECT_HANDLE> keys = find(c, {textAttr(CKA_LABEL, "ec"), ulongAttr(CKA_CLASS, CKO_PRIVATE_KEY)});
    // The order matters: keys[0] is read only once the size is known to be 1.
    if (keys.size() != 1 || p11->C_SignInit(c, &m, keys[0]) != CKR_OK || p11->C_Sign(c, data, 1, sig, &len) != CKR_OK) {
      code |= 16;
    }
    if (p11->C_Finalize(nullptr) != CKR_OK) code |= 32;
    // _exit skips the exit handlers and buffered output copied from the parent, and keeps the
    // child from running on into the other tests.
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Only a child that exited by itself has an exit code; one ended by a signal is caught here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent's session goes on.
  EXPECT_EQ(find(s, {ulongAttr(CKA_CLASS, CKO_PRIVATE_KEY)}).size(), 5u);
}

TEST_F(TokenTest, FinalizeEndsEverything) {
  CK_SESSION_HANDLE s = open();
  ASSERT_EQ(login(s), CKR_OK);
  ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
  CK_SESSION_INFO info;
  EXPECT_EQ(p11->C_GetSessionInfo(s, &info), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(p11->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(p11->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  // The handle from before the finalise stays invalid after a new start; it is not taken up again.
  EXPECT_EQ(p11->C_GetSessionInfo(s, &info), CKR_SESSION_HANDLE_INVALID);
  s = open();
  EXPECT_TRUE(find(s, {}).empty());  // logged out
}

}  // namespace
}  // namespace zeftest
