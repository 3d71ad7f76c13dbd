// What every command returns: the exit status it ends with, or a failure
// that the entry prints, in one place, with the command's prefix.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace cli {

// A failed command. The entry writes its line to standard error and exits
// with `status`; the command has printed nothing after it.
struct CommandFailure {
  // What comes before the error chain on its line.
  enum class Shown {
    after_command,  // the command's prefix, as "quorvel-code query: "
    after_program,  // "quorvel-code: "
    alone,          // nothing: the message is the whole line (a usage line)
  };

  explicit CommandFailure(support::Error why, int exit_status = 1, Shown shown_as = Shown::after_command,
                          std::string then = {})
      : error(std::move(why)), status(exit_status), shown(shown_as), advice(std::move(then)) {}

  support::Error error;
  int status;
  Shown shown;
  // Lines written after the error's, each ending in '\n': what to do about it.
  std::string advice;
};

// The exit status of a command used wrongly: a missing or unknown word, or
// input it cannot read.
inline constexpr int kUsageStatus = 2;

// Success carries the exit status: 0, or the one handed on from the search
// or the daemon's reply.
using CommandResult = support::Result<int, CommandFailure>;

// The arguments after the command word.
using Command = CommandResult (*)(const std::vector<std::string>& args);

}  // namespace cli
