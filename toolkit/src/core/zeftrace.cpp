// The toolkit trace: one line per record,
//   <UTC time with microseconds> tid=<thread> comp=0x<c> level=0x<l> <path>:<line> <text>
// Control characters of the text are written as \xNN so that a record is
// always one line.
#include "zef/zeftrace.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <ostream>
#include <streambuf>
#include <string>

#include "zef/zefstring.h"

namespace {

// An output stream buffer over a descriptor of our own (opened with
// O_CLOEXEC), unbuffered: the trace hands it whole lines.
class DescriptorBuf : public std::streambuf {
 public:
  // Takes over fd and closes it in the destructor, which is why copying is ruled out.
  explicit DescriptorBuf(int fd) : fd_(fd) {}
  ~DescriptorBuf() override {
    if (fd_ >= 0) ::close(fd_);
  }
  DescriptorBuf(const DescriptorBuf&) = delete;
  DescriptorBuf& operator=(const DescriptorBuf&) = delete;

 protected:
  // No put area is ever set, so single characters arrive here. For eof there is nothing to write,
  // and not_eof reports success.
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    char c = traits_type::to_char_type(ch);
    return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
  }
  // write() may take only part of the bytes, so the loop goes on with the rest and retries after a
  // signal. Another error, or no progress, ends it with a short count, which makes std::ostream
  // set its badbit.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::streamsize done = 0;
    while (done < n) {
      ssize_t w = ::write(fd_, s + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += w;
    }
    return done;
  }

 private:
  int fd_;
};

class DescriptorStream : public std::ostream {
 public:
  // The base class is constructed before buf_, so it starts with a null buffer. rdbuf() then
  // installs the real one and clears the badbit that the null buffer caused.
  explicit DescriptorStream(int fd) : std::ostream(nullptr), buf_(fd) { rdbuf(&buf_); }

 private:
  DescriptorBuf buf_;
};

ZEFTrace g_defaultTrace;

void appendHex(std::string& out, uint32_t v) {
  char b[16];
  (void)std::snprintf(b, sizeof b, "0x%X", v);  // fits: 10 characters at most
  out += b;
}

}  // namespace

// Constant-initialised: the pointer is valid before any constructor runs.
ZEFTrace* ZEFTrace::s_defaultTracePtr = &g_defaultTrace;

ZEFTrace::ZEFTrace() = default;

ZEFTrace::~ZEFTrace() {
  // Disabled first, so that new records are turned away; taking the lock then waits for a record
  // being written before the stream goes.
  enabled_.store(false, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(mutex_);
  out_ = nullptr;
  ownedOut_.reset();
}

bool ZEFTrace::setOutputFile(const std::string& path) {
  // O_APPEND puts each write at the current end of the file, also when several processes share it.
  // If the open fails, the present output stays in use.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::unique_ptr<std::ostream> stream(new DescriptorStream(fd));
  std::lock_guard<std::mutex> lock(mutex_);
  // This destroys the previously owned stream and closes its file. The lock keeps writers from
  // using out_ before it points to the new one.
  ownedOut_ = std::move(stream);
  out_ = ownedOut_.get();
  return true;
}

// The stream is borrowed, so it must outlive its use here; null stops the output. A file opened by
// setOutputFile is closed.
void ZEFTrace::setOutputStream(std::ostream* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  out_ = out;
  ownedOut_.reset();
}

void ZEFTrace::flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (out_ != nullptr) out_->flush();
}

// The record is built without the lock and handed over in one piece under it, so threads do not
// mix their lines and hold each other up only for the output itself.
void ZEFTrace::write(uint32_t component, const char* sourcePath, int line, uint32_t level, const char* text,
                     size_t length) {
  if (!takes(component, level)) return;

  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm utc {};
  (void)gmtime_r(&ts.tv_sec, &utc);  // any time of the clock converts
  char stamp[64];
  // Fits for any year gmtime_r gives (nothing is cut).
  (void)std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                      utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long>(ts.tv_nsec / 1000));

  std::string rec;
  rec.reserve(96 + length);
  rec += stamp;
  rec += " tid=" + std::to_string(static_cast<long>(::gettid()));
  rec += " comp=";
  appendHex(rec, component);
  rec += " level=";
  appendHex(rec, level);
  rec += ' ';
  rec += sourcePath != nullptr ? sourcePath : "?";
  rec += ':' + std::to_string(line);
  rec += ' ';
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; text != nullptr && i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // A tab becomes \x09. Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable.
    if (c < 0x20 || c == 0x7f) {
      rec += "\\x";
      rec.push_back(kHex[c >> 4]);
      rec.push_back(kHex[c & 0xf]);
    } else {
      rec.push_back(static_cast<char>(c));
    }
  }
  rec += '\n';

  std::lock_guard<std::mutex> lock(mutex_);
  // Can be decided only under the lock, as another thread may change the output after takes() has
  // answered.
  if (out_ == nullptr) return;
  out_->write(rec.data(), static_cast<std::streamsize>(rec.size()));
  out_->flush();
}

void ZEFTrace::write(uint32_t component, const char* sourcePath, int line, uint32_t level, const char* text) {
  // Asked here as well, so that strlen is not spent on a record nobody takes.
  if (!takes(component, level)) return;
  write(component, sourcePath, line, level, text, text != nullptr ? std::strlen(text) : 0);
}

void ZEFTrace::write(uint32_t component, const char* sourcePath, int line, uint32_t level, const ZEFString& text) {
  if (!takes(component, level)) return;
  write(component, sourcePath, line, level, text.data(), text.size());
}
