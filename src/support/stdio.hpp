// Standard input read whole and standard output/error written whole: the
// byte-level input and output of every command.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace stdio {

// All of standard input as UTF-8 text; invalid UTF-8 or a read error gives
// the empty text. Never fails.
std::string read_stdin();
// Standard input as UTF-8 text when it holds at most max_bytes; nullopt when
// it is longer (the rest is read and dropped, so memory stays bounded), not
// valid UTF-8, or cannot be read to its end.
std::optional<std::string> read_stdin_at_most(size_t max_bytes);
// All of standard input, or nullopt when it cannot be read to its end or is
// not valid UTF-8.
std::optional<std::string> read_stdin_strict();
// All of standard input as it came, UTF-8 or not; a read error keeps what
// was read before it.
std::string read_stdin_bytes();
// Standard input in pieces as they arrive, each handed to `piece`, to its end
// or a read error; nothing of it is kept.
void read_stdin_pieces(const std::function<void(std::string_view)>& piece);

// Writes all bytes to standard output; a closed pipe just ends the write.
void write_stdout(std::string_view bytes);
void write_stderr(std::string_view bytes);
// Hands what write_stderr is given to `writer` instead, when not null (a
// process that keeps a log of its own: the workload daemon).
void send_stderr_to(void (*writer)(std::string_view));

}  // namespace stdio
