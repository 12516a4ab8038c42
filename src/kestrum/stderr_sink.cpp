// Standard-error writes behind one lock, optionally diverted to a capture.
#include "kestrum/stderr_sink.h"

#include <cstdio>
#include <mutex>

namespace kestrum {
namespace {

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

// The innermost live capture, or null; each constructor pushes itself here and each destructor
// restores the one it found, so captures are expected to end in reverse order of creation.
StderrCapture* active_capture = nullptr;  // guarded by sink_mutex()

}  // namespace

void write_stderr(std::string_view text) {
  std::lock_guard lock(sink_mutex());
  if (active_capture != nullptr) {
    active_capture->text_.append(text);
    return;
  }
  // The flush happens while the lock is still held, so one call's text is written out whole before
  // another call's begins.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

StderrCapture::StderrCapture() {
  std::lock_guard lock(sink_mutex());
  outer_ = active_capture;
  active_capture = this;
}

StderrCapture::~StderrCapture() {
  std::lock_guard lock(sink_mutex());
  active_capture = outer_;
}

std::string StderrCapture::text() const {
  std::lock_guard lock(sink_mutex());
  return text_;
}

}  // namespace kestrum
