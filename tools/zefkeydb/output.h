// Output of zefkeydb: JSON values, aligned text tables and the error boundary.
//
// Every command's failure reaches runCommandGuarded as an exception; it is
// turned into exactly one line on stderr
//   zefkeydb: WHAT FILE: TEXT (CODE, 0xHEX)
// where WHAT and FILE are the step the command had reached (Context::step).
#ifndef ZEFKEYDB_OUTPUT_H
#define ZEFKEYDB_OUTPUT_H

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "context.h"
#include "zef/zefexception.h"

namespace zefkeydb {

// A failure found by the tool itself; its message is the text shown.
class ToolException : public ZEFException {
 public:
  using ZEFException::ZEFException;
  const char* getClassName() const override { return "ToolException"; }
};

// Standard input and output as files ("-").
std::string readStandardInput(size_t limit);
// Marks standard output taken (Context::standardOutputTaken).
void writeStandardOutput(Context& c, const std::string& bytes);

// The short text of a toolkit or database code ("wrong password").
std::string codeText(long code);

// The one error line for an exception (without the program name prefix).
std::string describeException(const Context& c, const ZEFException& e);

// Runs body; every exception becomes one line on stderr. Returns the exit
// status: body's result, 1 for a failure, 2 for a usage error.
int runCommandGuarded(const Context& c, const std::function<int()>& body);

// A JSON value built in memory and written with stable key order.
class Json {
 public:
  enum class Type { Null, Bool, Number, String, Array, Object };
  Json() = default;
  Json(bool b) : type_(Type::Bool), bool_(b) {}                        // NOLINT
  Json(int v) : type_(Type::Number), number_(v) {}                     // NOLINT
  Json(int64_t v) : type_(Type::Number), number_(v) {}                 // NOLINT
  Json(uint32_t v) : type_(Type::Number), number_(v) {}                // NOLINT
  Json(const char* s) : type_(Type::String), string_(s) {}             // NOLINT
  Json(std::string s) : type_(Type::String), string_(std::move(s)) {}  // NOLINT
  static Json object() {
    Json j;
    j.type_ = Type::Object;
    return j;
  }
  static Json array() {
    Json j;
    j.type_ = Type::Array;
    return j;
  }

  Json& set(const std::string& key, Json value);
  Json& push(Json value);
  size_t size() const { return type_ == Type::Array ? items_.size() : members_.size(); }
  std::string dump() const;  // one line, no trailing newline

 private:
  void write(std::string& out) const;
  Type type_ = Type::Null;
  bool bool_ = false;
  int64_t number_ = 0;
  std::string string_;
  std::vector<Json> items_;
  std::vector<std::pair<std::string, Json>> members_;
};

std::string jsonQuote(const std::string& s);

// Seconds since 1970 as "2026-12-22T14:56:07Z"; "-" for 0.
std::string formatTime(int64_t seconds);

// Prints rows as columns separated by two spaces; the last column is not padded.
void printTable(std::ostream& out, const std::vector<std::string>& header,
                const std::vector<std::vector<std::string>>& rows);

}  // namespace zefkeydb

#endif  // ZEFKEYDB_OUTPUT_H
