// The toolkit trace.
//
// A record has a component (a bit: 1 the toolkit and loader, 8 the database
// plug-in), a level (a bit: 0x80000000 entry, 0x40000000 exit, 1 and 2
// messages), the source path and line of the writer, and a text. A record is
// written only when the trace is enabled and both masks hold its bits. The
// host chooses where lines go: a file or a stream. One line per record:
//   2026-12-22T14:56:07.123456Z tid=12345 comp=0x8 level=0x80000000 ./dbfile/src/filedbmanager:120 insertKey
// Writing is thread-safe. A disabled trace costs one test per call.
#ifndef ZEF_ZEFTRACE_H
#define ZEF_ZEFTRACE_H
#pragma GCC visibility push(default)  // what this header declares is exported by libzef8cms_64.so

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>

class ZEFString;

namespace zef_trace {
constexpr uint32_t kComponentToolkit = 0x1;
constexpr uint32_t kComponentDB = 0x8;
constexpr uint32_t kLevelEntry = 0x80000000u;
constexpr uint32_t kLevelExit = 0x40000000u;
constexpr uint32_t kLevelInfo = 0x1;
constexpr uint32_t kLevelWarning = 0x2;
constexpr uint32_t kAll = 0xFFFFFFFFu;
}  // namespace zef_trace

class ZEFTrace {
 public:
  ZEFTrace();
  ~ZEFTrace();
  ZEFTrace(const ZEFTrace&) = delete;
  ZEFTrace& operator=(const ZEFTrace&) = delete;

  // The process's trace; never null (a disabled trace until a host sets one up).
  static ZEFTrace* s_defaultTracePtr;

  bool isEnabled() const { return enabled_.load(std::memory_order_relaxed); }
  void setEnabled(bool on) { enabled_.store(on, std::memory_order_relaxed); }
  uint32_t getComponentMask() const { return componentMask_.load(std::memory_order_relaxed); }
  uint32_t getLevelMask() const { return levelMask_.load(std::memory_order_relaxed); }
  void setComponentMask(uint32_t mask) { componentMask_.store(mask, std::memory_order_relaxed); }
  void setLevelMask(uint32_t mask) { levelMask_.store(mask, std::memory_order_relaxed); }

  bool takes(uint32_t component, uint32_t level) const {
    return isEnabled() && (getComponentMask() & component) != 0 && (getLevelMask() & level) != 0;
  }

  // Output: a file opened for appending (false when it cannot be opened), or
  // a stream that stays the caller's. Until one is set, lines go nowhere.
  bool setOutputFile(const std::string& path);
  void setOutputStream(std::ostream* out);
  void flush();

  void write(uint32_t component, const char* sourcePath, int line, uint32_t level, const char* text, size_t length);
  void write(uint32_t component, const char* sourcePath, int line, uint32_t level, const char* text);
  void write(uint32_t component, const char* sourcePath, int line, uint32_t level, const ZEFString& text);

 private:
  std::atomic<bool> enabled_{false};
  std::atomic<uint32_t> componentMask_{0};
  std::atomic<uint32_t> levelMask_{0};
  std::mutex mutex_;
  std::unique_ptr<std::ostream> ownedOut_;
  std::ostream* out_ = nullptr;
};

// Writes an entry record when made and an exit record when destroyed, so the
// exit is written on every way out of the enclosing block.
// The text must outlive the object (a literal).
class ZEFTraceScope {
 public:
  ZEFTraceScope(uint32_t component, const char* sourcePath, int line, const char* text)
      : component_(component), sourcePath_(sourcePath), line_(line), text_(text) {
    ZEFTrace* t = ZEFTrace::s_defaultTracePtr;
    if (t->isEnabled()) t->write(component_, sourcePath_, line_, zef_trace::kLevelEntry, text_);
  }
  ~ZEFTraceScope() {
    ZEFTrace* t = ZEFTrace::s_defaultTracePtr;
    if (t->isEnabled()) t->write(component_, sourcePath_, line_, zef_trace::kLevelExit, text_);
  }
  ZEFTraceScope(const ZEFTraceScope&) = delete;
  ZEFTraceScope& operator=(const ZEFTraceScope&) = delete;

 private:
  uint32_t component_;
  const char* sourcePath_;
  int line_;
  const char* text_;
};

#pragma GCC visibility pop
#endif  // ZEF_ZEFTRACE_H
