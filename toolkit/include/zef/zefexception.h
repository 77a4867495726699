// Exceptions of the toolkit and of its plug-ins.
//
// An exception carries the source path of the raising file (without its
// extension, e.g. "./dbfile/src/filedbstorage"), the line, a numeric code, a
// message (often empty) and, for operating-system failures, a system error
// number. what() reads as one line: code in decimal and hex, message, and the
// system error with its text when there is one.
#ifndef ZEF_ZEFEXCEPTION_H
#define ZEF_ZEFEXCEPTION_H
#pragma GCC visibility push(default)  // what this header declares is exported by libzef8cms_64.so

#include <exception>
#include <string>

class ZEFTrace;

class ZEFException : public std::exception {
 public:
  ZEFException(const char* sourcePath, int line, long code, std::string message = std::string());
  ZEFException(const char* sourcePath, int line, long code, std::string message, long systemError);
  ~ZEFException() override;

  long getError() const { return code_; }
  const std::string& getMessage() const { return message_; }
  const std::string& getSourcePath() const { return sourcePath_; }
  int getLine() const { return line_; }
  bool hasSystemError() const { return hasSystemError_; }
  long getSystemError() const { return systemError_; }

  const char* what() const noexcept override;

  // Writes the exception to the trace (component 8, level 2) when the trace
  // takes such records. The default is the process's default trace.
  void trace(ZEFTrace* trace = nullptr) const;

  // Class name, for the trace record ("ZEFException", "ZEFDBException").
  virtual const char* getClassName() const { return "ZEFException"; }

 private:
  std::string sourcePath_;
  int line_;
  long code_;
  std::string message_;
  bool hasSystemError_;
  long systemError_;
  std::string what_;
};

class ZEFDBException : public ZEFException {
 public:
  using ZEFException::ZEFException;
  ~ZEFDBException() override;
  const char* getClassName() const override { return "ZEFDBException"; }
};

#pragma GCC visibility pop
#endif  // ZEF_ZEFEXCEPTION_H
