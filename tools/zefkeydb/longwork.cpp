/*
 * Lets a command stop between two changes, group its changes into one batch and show how far it
 * is. The handler stores the signal in g_signal, and checkInterrupt turns it into an exception
 * whose unwinding runs Batch's destructor. That destructor notes in the Context whether the
 * changes were dropped, and reportInterrupted reads the note, so the batch must be gone before the
 * report is made. Progress is independent of both and writes only to stderr.
 */
#include "longwork.h"

#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <iostream>

#include "output.h"
#include "session.h"
#include "zef/zeferrors.h"
#include "zef/zefexception.h"

namespace zefkeydb {

namespace {

constexpr const char* kSource = "./tools/zefkeydb/longwork";

volatile std::sig_atomic_t g_signal = 0;

extern "C" void onSignal(int signal) { g_signal = signal; }

}  // namespace

InterruptGuard::InterruptGuard() {
  // Cleared before the handlers are installed; clearing it afterwards could lose a signal that had
  // just come.
  g_signal = 0;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;  // the plug-in's reads and writes go on; the loops look at the flag
  sigaction(SIGINT, &sa, &oldInt_);
  sigaction(SIGTERM, &sa, &oldTerm_);
}

InterruptGuard::~InterruptGuard() {
  sigaction(SIGINT, &oldInt_, nullptr);
  sigaction(SIGTERM, &oldTerm_, nullptr);
}

int pendingSignal() { return static_cast<int>(g_signal); }

void checkInterrupt(size_t changesMade) {
  if (g_signal != 0) throw Interrupted{static_cast<int>(g_signal), changesMade};
}

int reportInterrupted(const Context& context, const Interrupted& i) {
  const char* name = i.signal == SIGTERM ? "SIGTERM" : "SIGINT";
  std::string what;
  // A dropped batch outweighs the count: the changes were made but then undone.
  if (context.batchDropped() || i.changesMade == 0) {
    what = "nothing of the command was kept";
  } else {
    what = "stopped after " + std::to_string(i.changesMade) + " change" + (i.changesMade == 1 ? "" : "s") +
           ", which stay made";
  }
  const ErrorContext& c = context.error();
  std::string place = c.what;
  if (!c.file.empty()) place += (place.empty() ? "" : " ") + c.file;
  std::cerr << "zefkeydb: " << (place.empty() ? "" : place + ": ") << "interrupted by " << name << "; " << what << "\n";
  return 128 + i.signal;
}

bool Batch::available() { return Plugin::beginBatchFunction() != nullptr && Plugin::endBatchFunction() != nullptr; }

Batch::Batch(Database& db) : db_(db) {
  // Resets the note of an earlier batch, which reportInterrupted would otherwise take for this
  // one.
  db.context().setBatchDropped(false);
  const ZEFDBBeginBatchFunction begin = Plugin::beginBatchFunction();
  const ZEFDBEndBatchFunction end = Plugin::endBatchFunction();
  // Both entries are needed, since a batch that is begun must also be ended. Without them, or
  // without write access, the object stays inactive and commit and the destructor do nothing.
  if (begin == nullptr || end == nullptr || !db.readWrite()) return;
  ZEFDBManager* m = &db.manager();
  const long result = begin(m);
  if (result != 0) throw ZEFDBException(kSource, __LINE__, result);
  manager_ = m;
  end_ = end;
  active_ = true;
}

Batch::~Batch() {
  if (!active_) return;
  active_ = false;
  // The manager may have gone with a failed connection: then so has the batch.
  if (db_.hasManager(manager_)) db_.context().setBatchDropped(end_(static_cast<ZEFDBManager*>(manager_), 0) == 0);
}

void Batch::commit() {
  if (!active_) return;
  // Cleared before the call, so that a commit that throws does not make the destructor end the
  // batch a second time. The 1 keeps the changes; the destructor passes 0 to drop them.
  active_ = false;
  const long result = end_(static_cast<ZEFDBManager*>(manager_), 1);
  if (result != 0) throw ZEFDBException(kSource, __LINE__, result);
}

Progress::Progress(std::string what, size_t total)
    : what_(std::move(what)),
      total_(total),
      active_(isatty(STDERR_FILENO) == 1 && total > 1),
      start_(std::chrono::steady_clock::now()),
      lastDraw_(start_) {}

Progress::~Progress() { finish(); }

void Progress::step(size_t done) {
  // Stored even when no redraw follows, so finish can show the true last count.
  done_ = done;
  if (!active_) return;
  const auto t = std::chrono::steady_clock::now();
  if (drawn_ && t - lastDraw_ < std::chrono::milliseconds(100)) return;  // ten redraws a second at most
  lastDraw_ = t;
  draw(done);
}

void Progress::draw(size_t done) {
  const size_t width = 30;
  // With 5 of 20 done, 5 * 30 / 20 gives 7 marks and 23 dots. If that took 10 seconds, the rate is
  // 0.5/s and the 15 left need 30 seconds, shown as 0:30. The min keeps the bar at 30 when done
  // exceeds the total.
  const size_t filled = total_ == 0 ? width : std::min(width, done * width / total_);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  char figures[96];
  if (done == 0 || seconds <= 0) {
    (void)std::snprintf(figures, sizeof figures, "  -/s  --:-- left");  // fits; a cut would only shorten the line
  } else {
    const double rate = static_cast<double>(done) / seconds;
    const long left = std::lround(static_cast<double>(total_ - std::min(done, total_)) / rate);
    (void)std::snprintf(figures, sizeof figures, "  %.1f/s  %ld:%02ld left", rate, left / 60, left % 60);
  }
  // The carriage return overwrites the previous line, and the escape sequence erases what a longer
  // one left behind.
  std::cerr << "\r" << what_ << " [" << std::string(filled, '#') << std::string(width - filled, '.') << "] " << done
            << "/" << total_ << figures << "\x1b[K" << std::flush;
  drawn_ = true;
}

void Progress::finish() {
  // Makes a second call harmless: the destructor calls finish again after an explicit one.
  if (!active_) return;
  active_ = false;
  // The last state is always shown, then the line ends: an interrupted run
  // leaves the terminal on a fresh line.
  draw(done_);
  std::cerr << "\n" << std::flush;
}

}  // namespace zefkeydb
