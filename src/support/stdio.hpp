// Standard input read whole and standard output/error written whole: the
// byte-level input and output of every command.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cli {

// All of standard input as UTF-8 text; invalid UTF-8 or a read error gives
// the empty text. Never fails.
std::string read_stdin();
// All of standard input, or nullopt when it cannot be read to its end or is
// not valid UTF-8.
std::optional<std::string> read_stdin_strict();
// All of standard input as it came, UTF-8 or not; a read error keeps what
// was read before it.
std::string read_stdin_bytes();

// Writes all bytes to standard output; a closed pipe just ends the write.
void write_stdout(std::string_view bytes);
void write_stderr(std::string_view bytes);

}  // namespace cli
