// The one way the library writes to standard error (warnings, the evaluation report), so that
// tests can capture exactly what a fit printed.
#pragma once

#include <string>
#include <string_view>

namespace kestrum {

// Writes `text` as is (callers add the newline); goes to the active capture when there is one.
void write_stderr(std::string_view text);

// While alive, everything `write_stderr` receives is appended to `text()` instead of standard
// error. Captures nest: the innermost one receives the text.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // What was written so far.
  std::string text() const;

 private:
  friend void write_stderr(std::string_view text);
  std::string text_;
  StderrCapture* outer_;
};

}  // namespace kestrum
