// Child processes: a synchronous run with captured output and an optional
// deadline, and a detached start that the caller never waits for. Every
// descriptor the child gets is set up explicitly; nothing else is inherited.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace process {

struct RunOptions {
  std::string cwd;                            // empty: the caller's directory
  std::optional<std::string> input;           // standard input bytes; nullopt: the null device
  std::optional<std::chrono::milliseconds> deadline;  // killed and reaped when it passes
  bool capture_stderr = true;                 // false: standard error to the null device
  bool new_session = false;                   // true: the child leads a session of its own
  // Changes to the caller's environment: a value sets, nullopt removes.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
};

struct Outcome {
  bool exited = false;     // ended by exit (not by a signal)
  int code = -1;           // exit code when exited
  int signal = 0;          // terminating signal otherwise
  bool timed_out = false;  // killed because the deadline passed
  std::string out;
  std::string err;
  // Writing standard input failed (for example the child closed it early):
  // the system's error text.
  std::optional<std::string> input_error;
  bool success() const { return exited && code == 0 && !timed_out; }
};

// How the child ended, for messages: the exit code, or "none (signal N)".
std::string exit_code_text(const Outcome& outcome);

// Runs argv[0] (searched on PATH) and waits for it. Fails only when the child
// cannot be started, with the system's error text.
support::Result<Outcome> run(const std::vector<std::string>& argv, const RunOptions& options = {});

struct DetachedOptions {
  std::string cwd;           // empty: the caller's directory
  bool stdin_pipe = false;   // true: a pipe whose write end is returned; false: the null device
  int stdout_fd = -1;        // -1: the null device
  int stderr_fd = -1;        // -1: the null device
  int fd3 = -1;              // given to the child as its descriptor 3; -1: none
  // Changes to the caller's environment, as in RunOptions.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
};

// Starts argv[0] in a new session and does not wait for it. Returns the
// write end of its standard input when asked for (else -1); the caller
// writes, closes it and goes on.
support::Result<int> spawn_detached(const std::vector<std::string>& argv, const DetachedOptions& options = {});

}  // namespace process
