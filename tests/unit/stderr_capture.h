#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

// Sends standard error into a pipe from construction until finish(); meant for the few short
// lines a test provokes, which must fit in the pipe's buffer.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    int ends[2];
    if (::pipe(ends) != 0) return;
    readEnd_ = ends[0];
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(ends[1], STDERR_FILENO);
    ::close(ends[1]);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  ~StderrCapture() { finish(); }

  // Restores standard error and returns everything written to it meanwhile.
  std::string finish() {
    if (saved_ < 0) return captured_;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(readEnd_, buffer, sizeof buffer)) > 0) {
      captured_.append(buffer, static_cast<size_t>(got));
    }
    ::close(readEnd_);
    return captured_;
  }

 private:
  int readEnd_ = -1;
  int saved_ = -1;
  std::string captured_;
};
