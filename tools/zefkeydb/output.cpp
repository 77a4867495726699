#include "output.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <new>
#include <sstream>

#include "options.h"
#include "zef/zeferrors.h"

namespace zefkeydb {

ErrorContext& errorContext() {
  static ErrorContext context;
  return context;
}

void setContext(const std::string& what, const std::string& file) {
  errorContext().what = what;
  errorContext().file = file;
}

std::string codeText(long code) { return zef_errorText(code); }

namespace {

std::string hexCode(long code) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%lX", static_cast<unsigned long>(code));
  return buf;
}

std::string place() {
  const ErrorContext& c = errorContext();
  std::string p = c.what;
  if (!c.file.empty()) p += (p.empty() ? "" : " ") + c.file;
  return p.empty() ? std::string() : p + ": ";
}

}  // namespace

std::string describeException(const ZEFException& e) {
  std::string text;
  if (dynamic_cast<const ToolException*>(&e) != nullptr && !e.getMessage().empty()) {
    text = e.getMessage();
  } else {
    text = codeText(e.getError());
    if (!e.getMessage().empty()) text += " [" + e.getMessage() + "]";
  }
  // A short read carries its byte count, not an errno (its message says so).
  const bool shortRead = e.getMessage().find("(short read: ") != std::string::npos;
  if (e.hasSystemError() && e.getSystemError() != 0 && !shortRead) {
    text += ": " + std::string(std::strerror(static_cast<int>(e.getSystemError())));
  }
  return place() + text + " (" + std::to_string(e.getError()) + ", " + hexCode(e.getError()) + ")";
}

int runCommandGuarded(const std::function<int()>& body) {
  try {
    return body();
  } catch (const UsageError& e) {
    std::cerr << "zefkeydb: " << e.what() << "\n";
    return 2;
  } catch (const ZEFException& e) {
    std::cerr << "zefkeydb: " << describeException(e) << "\n";
  } catch (const std::bad_alloc&) {
    std::cerr << "zefkeydb: " << place() << "out of memory\n";
  } catch (const std::exception& e) {
    std::cerr << "zefkeydb: " << place() << e.what() << "\n";
  } catch (...) {
    std::cerr << "zefkeydb: " << place() << "unexpected failure\n";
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
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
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
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

namespace {

// Longest cell of a text column; longer values (distinguished names,
// labels) end in "..." so that rows fit a terminal. Fingerprint columns stay
// whole. --json and show give every value in full.
constexpr size_t kMaxCellWidth = 64;

std::string fitCell(const std::string& header, const std::string& cell) {
  if (cell.size() <= kMaxCellWidth || header.find("SHA") != std::string::npos) return cell;
  size_t cut = kMaxCellWidth - 3;
  while (cut > 0 && (static_cast<unsigned char>(cell[cut]) & 0xC0) == 0x80) --cut;  // not inside a UTF-8 sequence
  return cell.substr(0, cut) + "...";
}

}  // namespace

void printTable(std::ostream& out, const std::vector<std::string>& header,
                const std::vector<std::vector<std::string>>& fullRows) {
  std::vector<std::vector<std::string>> rows = fullRows;
  for (auto& row : rows) {
    for (size_t i = 0; i < row.size() && i < header.size(); ++i) row[i] = fitCell(header[i], row[i]);
  }
  std::vector<size_t> width(header.size(), 0);
  auto measure = [&](const std::vector<std::string>& row) {
    for (size_t i = 0; i < row.size() && i < width.size(); ++i) width[i] = std::max(width[i], row[i].size());
  };
  measure(header);
  for (const auto& r : rows) measure(r);
  auto print = [&](const std::vector<std::string>& row) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(width[i] - row[i].size() + 2, ' ');
    }
    out << line << "\n";
  };
  print(header);
  for (const auto& r : rows) print(r);
}

}  // namespace zefkeydb
