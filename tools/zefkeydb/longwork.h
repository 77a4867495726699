// Long work of zefkeydb: SIGINT and SIGTERM, batches of changes, progress.
//
// The signal handler only records the signal in a flag of type
// volatile sig_atomic_t; the commands' loops read it between two changes
// (checkInterrupt) and throw Interrupted. Unwinding drops the command's batch
// (Batch's destructor), restores the terminal (the prompt's echo, the
// progress line) and the error boundary exits 130 (SIGINT) or 143 (SIGTERM).
#ifndef ZEFKEYDB_LONGWORK_H
#define ZEFKEYDB_LONGWORK_H

#include <chrono>
#include <csignal>
#include <cstddef>
#include <string>

#include "zef/zefdbbatch.h"

namespace zefkeydb {

class Context;
class Database;

// Installs the handlers for its lifetime (the previous ones come back after).
class InterruptGuard {
 public:
  InterruptGuard();
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

 private:
  // The handlers before this guard, put back when it ends.
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
};

// 0, or SIGINT / SIGTERM once one has come.
int pendingSignal();

// Thrown by checkInterrupt; changesMade is how many changes the command had
// made (and kept, when no batch could drop them).
struct Interrupted {
  int signal;
  size_t changesMade;
};
// Throws Interrupted when a signal has come.
void checkInterrupt(size_t changesMade);

// The line and exit status for an interruption: 128 + the signal.
int reportInterrupted(const Context& c, const Interrupted& i);

// Every change of the command through db's manager as one atomic step, when
// the plug-in exports the batch entries; else the changes are made one by
// one, as without it. The destructor drops a batch not committed.
class Batch {
 public:
  explicit Batch(Database& db);
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  // Makes the batch's changes durable (throws the plug-in's code on failure).
  void commit();
  bool active() const { return active_; }
  // True when the loaded plug-in has the batch entries.
  static bool available();

 private:
  Database& db_;
  void* manager_ = nullptr;
  ZEFDBEndBatchFunction end_ = nullptr;
  bool active_ = false;
};

// A progress line on stderr, drawn only when stderr is a terminal, at most
// ten times a second: a bar, the count, the rate and the time left.
class Progress {
 public:
  Progress(std::string what, size_t total);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  void step(size_t done);
  // Draws the last state and ends the line.
  void finish();

 private:
  void draw(size_t done);
  std::string what_;
  size_t total_;
  bool active_;
  size_t done_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDraw_;
  bool drawn_ = false;
};

}  // namespace zefkeydb

#endif  // ZEFKEYDB_LONGWORK_H
