// Exceptions of the toolkit and its plug-ins.
#include "zef/zefexception.h"

#include <cstdio>
#include <string>
#include <system_error>

#include "zef/zeftrace.h"

namespace {

// Builds the text of what(). Code 5 with message "bad" and system error 2 gives "5 (0x5): bad
// [system error 2: ...]", ending in the C library's text for that errno. An empty message drops
// its colon too.
std::string describe(long code, const std::string& message, bool hasSystemError, long systemError) {
  char head[64];
  // Two longs fit: nothing is cut.
  (void)std::snprintf(head, sizeof head, "%ld (0x%lX)", code, static_cast<unsigned long>(code));
  std::string text = head;
  if (!message.empty()) text += ": " + message;
  if (hasSystemError) {
    text += " [system error " + std::to_string(systemError);
    // Some callers carry a byte count here instead of an errno; only numbers
    // that fit an int are given a text.
    if (systemError > 0 && systemError <= 0x7fffffffL) {
      text += ": " + std::generic_category().message(static_cast<int>(systemError));
    }
    text += "]";
  }
  return text;
}

}  // namespace

// The text is built from code_ and message_, because the parameter message has been moved from by
// then. Both members must therefore stay declared ahead of what_ in the class.
ZEFException::ZEFException(const char* sourcePath, int line, long code, std::string message)
    : sourcePath_(sourcePath != nullptr ? sourcePath : ""),
      line_(line),
      code_(code),
      message_(std::move(message)),
      hasSystemError_(false),
      systemError_(0),
      what_(describe(code_, message_, false, 0)) {}

ZEFException::ZEFException(const char* sourcePath, int line, long code, std::string message, long systemError)
    : sourcePath_(sourcePath != nullptr ? sourcePath : ""),
      line_(line),
      code_(code),
      message_(std::move(message)),
      hasSystemError_(true),
      systemError_(systemError),
      what_(describe(code_, message_, true, systemError)) {}

ZEFException::~ZEFException() = default;

ZEFDBException::~ZEFDBException() = default;

// The pointer leads into what_, so it is valid only while this exception lives.
const char* ZEFException::what() const noexcept { return what_.c_str(); }

// A null argument selects the default trace. The filter is asked first, so that no text is put
// together for a record that would be dropped.
void ZEFException::trace(ZEFTrace* trace) const {
  ZEFTrace* t = trace != nullptr ? trace : ZEFTrace::s_defaultTracePtr;
  if (t == nullptr || !t->takes(zef_trace::kComponentDB, zef_trace::kLevelWarning)) return;
  std::string text = std::string(getClassName()) + " " + what_;
  t->write(zef_trace::kComponentDB, sourcePath_.c_str(), line_, zef_trace::kLevelWarning, text.data(), text.size());
}
