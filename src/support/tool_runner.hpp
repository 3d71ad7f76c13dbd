// Runs a command-line tool as a shell runs a foreground command, but as our
// child with its standard output read by us: in our process group, with our
// standard input and error, the signals the caller ignored ignored and the
// others at their defaults. When our standard output is a terminal the tool
// writes into a pseudo-terminal (raw, sized as ours and resized with it), so
// it prints exactly what it prints at a terminal; when our standard error is
// that same terminal, the tool's goes into the pseudo-terminal too, so that
// the two keep the order the tool wrote them in. Stop and continue reach it
// as they reach us, the terminating signals we get are passed on to it, and
// a search in the foreground, or in a subshell of its own, ends when the
// parent seen at start does.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace tool_runner {

struct Tool {
  std::string path;               // run as given, never looked up
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::pair<std::string, std::string>> env;  // set for the tool alone
  bool terminal = false;          // write into a pseudo-terminal, not a pipe
  // Write to our own standard output, as the plain tool would, rather than
  // to us: every error of a write is then the tool's own. Nothing is read.
  bool direct = false;
  // What the caller set, which our own start-up changed: its SIGPIPE was
  // ignored, and the standard descriptors it had closed (0, 1, 2), which
  // stay closed for the tool.
  bool pipe_signal_ignored = false;
  std::vector<int> closed;
  // The parent seen at start, whose end ends the tool; 0: our parent now.
  int parent = 0;
  // The parent is a subshell, a copy of the shell that runs the part of the
  // command line the search is in (a background job's): its end is the end
  // of that job, so it ends the tool wherever the search runs.
  bool parent_is_subshell = false;
};

struct Ended {
  bool exited = false;
  int code = 0;          // the exit status, when exited
  int signal = 0;        // the signal that ended it otherwise
  bool orphaned = false;  // our parent ended first; the tool was killed (or never started)
};

// Takes each piece of the tool's output as it comes; false once it cannot be
// passed on any more, after which the tool's own writes fail as they would
// have (a pipe: SIGPIPE).
using Output = std::function<bool(std::string_view)>;

// Runs the tool to its end, its output all read. Fails, having started
// nothing, when its output or the process cannot be set up.
support::Result<Ended> run(const Tool& tool, const Output& output);

// Replaces this process with the tool, its output our own.
[[noreturn]] void replace_with(const Tool& tool);

// Ends this process by the signal, as the tool it ran ended, so that the shell
// reports it as it reports the tool (without a core file).
[[noreturn]] void end_by_signal(int signal);

}  // namespace tool_runner
