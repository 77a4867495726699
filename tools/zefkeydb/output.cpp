#include "output.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <new>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "columns.h"
#include "longwork.h"
#include "options.h"
#include "zef/zeferrors.h"

namespace zefkeydb {

std::string readStandardInput(size_t limit) {
  std::string bytes;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      throw ToolException("./tools/zefkeydb/output", __LINE__, zef_err::kFileRead, "cannot read standard input", err);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    if (bytes.size() > limit) {
      throw ToolException("./tools/zefkeydb/output", __LINE__, zef_err::kDERTooLarge,
                          "standard input holds more than " + std::to_string(limit >> 20) + " MiB");
    }
  }
  return bytes;
}

void writeStandardOutput(Context& c, const std::string& bytes) {
  std::cout.flush();
  c.takeStandardOutput();
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      throw ToolException("./tools/zefkeydb/output", __LINE__, zef_err::kFileWrite, "cannot write standard output",
                          err);
    }
    done += static_cast<size_t>(n);
  }
}

std::string codeText(long code) { return zef_errorText(code); }

namespace {

std::string hexCode(long code) {
  char buf[32];
  (void)std::snprintf(buf, sizeof buf, "0x%lX", static_cast<unsigned long>(code));  // 16 digits at most: fits
  return buf;
}

std::string place(const ErrorContext& step, const std::string& file) {
  std::string p = step.what;
  if (!file.empty()) p += (p.empty() ? "" : " ") + file;
  return p.empty() ? std::string() : p + ": ";
}

std::string place(const ErrorContext& step) { return place(step, step.file); }

std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

constexpr const char* kShortReadMark = " (short read: ";

// The plug-in's messages name the system call and the file it worked on
// ("zef_read-PATH", "zef_openExclusive(PATH)"): not for people, but the file
// is the one that failed. False for a message meant to be shown.
bool callMessage(const std::string& text, std::string& file) {
  if (text.rfind("zef_", 0) != 0) return false;
  const std::string message = text.substr(0, text.find(kShortReadMark));
  const size_t paren = message.find('(');
  const size_t dash = message.find('-');
  if (paren != std::string::npos && message.back() == ')' && (dash == std::string::npos || paren < dash)) {
    file = message.substr(paren + 1, message.size() - paren - 2);
  } else if (dash != std::string::npos) {
    file = message.substr(dash + 1);
  }
  return true;
}

// A message for the developer rather than the user: it names a class
// ("ZEFASN..."), a member ("Class::f", "setSize:buf:") or a library call.
bool internalMessage(const std::string& message) {
  if (message.find("ZEF") != std::string::npos || message.find("::") != std::string::npos) return true;
  if (message == "tmpfile") return true;
  const size_t colon = message.find(':');
  return colon != std::string::npos && message.find(' ') > colon;
}

// The plug-in reports a read that got fewer bytes than asked for with the
// byte count where a failed read has its errno. A count it is when it cannot
// be an errno (0, or above the largest one) or when it is the whole size of
// the file (a read from the start that met the end).
// A short read carries the count of bytes it got instead of an errno, and
// its message says so.
bool isShortRead(const ZEFException& e, long& count) {
  if (e.getError() != zef_err::kFileRead || !e.hasSystemError()) return false;
  if (e.getMessage().find(kShortReadMark) == std::string::npos) return false;
  count = e.getSystemError();
  return true;
}

}  // namespace

std::string describeException(const Context& context, const ZEFException& e) {
  const ErrorContext& c = context.error();
  std::string file = c.file;
  std::string text;
  if (dynamic_cast<const ToolException*>(&e) != nullptr && !e.getMessage().empty()) {
    text = e.getMessage();
  } else {
    text = codeText(e.getError());
    std::string named;
    if (callMessage(e.getMessage(), named)) {
      // The plug-in's own name of the file wins when it is another file than
      // the one the command was at (a requests table opened with the keys).
      if (!named.empty() && (file.empty() || baseName(named) != baseName(file))) file = named;
    } else if (!e.getMessage().empty() && !internalMessage(e.getMessage())) {
      text += " [" + e.getMessage() + "]";
    }
  }
  const std::string code = " (" + std::to_string(e.getError()) + ", " + hexCode(e.getError()) + ")";
  if (e.getError() == zef_err::kFileLocked) {
    return databaseBase(file) + " is in use by another process; try --wait SECONDS" + code;
  }
  long count = 0;
  if (isShortRead(e, count)) {
    text +=
        ": short read, got " + std::to_string(count) + " byte" + (count == 1 ? "" : "s") + " where more were needed";
  } else if (e.hasSystemError() && e.getSystemError() != 0) {
    text += ": " + std::string(std::strerror(static_cast<int>(e.getSystemError())));
  }
  if (!c.hint.empty()) text += "; " + c.hint;
  return place(c, file) + text + code;
}

int runCommandGuarded(const Context& c, const std::function<int()>& body) {
  try {
    return body();
  } catch (const Interrupted& i) {
    return reportInterrupted(c, i);
  } catch (const UsageError& e) {
    std::cerr << "zefkeydb: " << e.what() << "\n";
    return 2;
  } catch (const ZEFException& e) {
    std::cerr << "zefkeydb: " << describeException(c, e) << "\n";
  } catch (const std::bad_alloc&) {
    std::cerr << "zefkeydb: " << place(c.error()) << "out of memory\n";
  } catch (const std::exception& e) {
    std::cerr << "zefkeydb: " << place(c.error()) << e.what() << "\n";
  } catch (...) {
    std::cerr << "zefkeydb: " << place(c.error()) << "unexpected failure\n";
  }
  return 1;
}

Json& Json::set(const std::string& key, Json value) {
  type_ = Type::Object;
  for (auto& m : members_) {
    if (m.first == key) {
      m.second = std::move(value);
      return *this;
    }
  }
  members_.emplace_back(key, std::move(value));
  return *this;
}

Json& Json::push(Json value) {
  type_ = Type::Array;
  items_.push_back(std::move(value));
  return *this;
}

std::string jsonQuote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          (void)std::snprintf(buf, sizeof buf, "\\u%04x", c);  // six characters: fits
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

void Json::write(std::string& out) const {
  switch (type_) {
    case Type::Null:
      out += "null";
      break;
    case Type::Bool:
      out += bool_ ? "true" : "false";
      break;
    case Type::Number:
      out += std::to_string(number_);
      break;
    case Type::String:
      out += jsonQuote(string_);
      break;
    case Type::Array: {
      out += "[";
      for (size_t i = 0; i < items_.size(); ++i) {
        if (i != 0) out += ",";
        items_[i].write(out);
      }
      out += "]";
      break;
    }
    case Type::Object: {
      out += "{";
      for (size_t i = 0; i < members_.size(); ++i) {
        if (i != 0) out += ",";
        out += jsonQuote(members_[i].first) + ":";
        members_[i].second.write(out);
      }
      out += "}";
      break;
    }
  }
}

std::string Json::dump() const {
  std::string out;
  write(out);
  return out;
}

std::string formatTime(int64_t seconds) {
  if (seconds == 0) return "-";
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return std::to_string(seconds);
  char buf[32];
  // A year too wide for the buffer leaves it undefined: the seconds instead.
  if (std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) return std::to_string(seconds);
  return buf;
}

// Longest cell of a text column; longer values (distinguished names,
// labels) end in "…" so that rows fit a terminal. Fingerprint columns stay
// whole. --json and show give every value in full.
constexpr size_t kMaxCellWidth = 64;

void printTable(std::ostream& out, const std::vector<std::string>& header,
                const std::vector<std::vector<std::string>>& fullRows) {
  std::vector<std::vector<std::string>> rows = fullRows;
  for (auto& row : rows) {
    for (size_t i = 0; i < row.size() && i < header.size(); ++i) {
      if (header[i].find("SHA") == std::string::npos) row[i] = cutToWidth(row[i], kMaxCellWidth);
    }
  }
  printFitted(out, header, rows, {}, 0);
}

}  // namespace zefkeydb
