// One run of zefkeydb: what the commands, the database session and the error
// boundary share from the parsed command line to the exit status. main makes
// it and hands it down; the only state of the process besides it is the
// interrupt flag that the SIGINT/SIGTERM handler sets (longwork.h).
#ifndef ZEFKEYDB_CONTEXT_H
#define ZEFKEYDB_CONTEXT_H

#include <memory>
#include <string>

#include "zef/zefpassword.h"

namespace zefkeydb {

// The step a command is at, for the error line.
struct ErrorContext {
  std::string what;
  std::string file;
  // Said after the cause, before the code ("run: zefkeydb repair --db BASE").
  std::string hint;
};

class Context {
 public:
  // Set before each step: what the command does and to which file.
  void step(const std::string& what, const std::string& file) {
    error_.what = what;
    error_.file = file;
    error_.hint.clear();
  }
  ErrorContext& error() { return error_; }
  const ErrorContext& error() const { return error_; }

  // True once a file went to standard output: what a command reports goes
  // to stderr then, so that the file stays whole.
  bool standardOutputTaken() const { return stdoutTaken_; }
  void takeStandardOutput() { stdoutTaken_ = true; }

  // --force: output files that exist are replaced.
  bool overwriteAllowed() const { return overwrite_; }
  void allowOverwrite(bool allowed) { overwrite_ = allowed; }

  // A password read from standard input, which can be read once only.
  const ZEFPasswordEncryptor* standardInputPassword() const { return stdinPassword_.get(); }
  void keepStandardInputPassword(const ZEFPasswordEncryptor& p) {
    stdinPassword_ = std::make_unique<ZEFPasswordEncryptor>(p);
  }

  // True when the last batch ended without keeping its changes.
  bool batchDropped() const { return batchDropped_; }
  void setBatchDropped(bool dropped) { batchDropped_ = dropped; }

 private:
  ErrorContext error_;
  bool stdoutTaken_ = false;
  bool overwrite_ = false;
  std::unique_ptr<ZEFPasswordEncryptor> stdinPassword_;
  bool batchDropped_ = false;
};

}  // namespace zefkeydb

#endif  // ZEFKEYDB_CONTEXT_H
