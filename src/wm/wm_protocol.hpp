// The workload daemon's wire protocol: where its socket is, the request line
// a client sends and the reply line the daemon answers with. One connection
// carries one request line and one reply line, each a JSON object ended by
// "\n".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace wm_protocol {

// <cache dir>/wm.sock, computed afresh on every call; an error when the
// cache directory is not fit to meet in (paths::checked_cache_dir).
support::Result<std::filesystem::path> socket_path();

// Set by a client that starts a daemon, to the descriptor on which the
// daemon says why it gave up before serving; it closes the descriptor
// without a word once it serves, or when another daemon does.
inline constexpr const char* kStartFdVariable = "QUORVEL_WM_START_FD";

struct Request {
  std::string cmd;
  std::vector<std::string> args;
  bool color = false;  // the client's standard output is a terminal
};

struct Response {
  int32_t exit = 0;
  std::string out;  // "stdout" on the wire
  std::string err;  // "stderr" on the wire, written only when not empty
  std::optional<std::string> error;
};

// A line as received, ready to be parsed: its text without the whitespace
// around it; an error ("stream did not contain valid UTF-8") unless it is
// UTF-8.
support::Result<std::string_view> line_text(std::string_view line);

// Reads one request (already trimmed): `cmd` required, `args` and `color`
// optional, keys in any order, unknown keys ignored; a repeated key, a
// wrong type (null included) or trailing text is an error positioned as
// "{message} at line {l} column {c}".
support::Result<Request> parse_request(std::string_view text);

// The compact request object, keys cmd, args, color, without the final
// newline.
std::string encode_request(const Request& request);

// The compact reply object, keys exit, stdout, [stderr], [error], without
// the final newline (the daemon makes it a piece at a time: wm_reply).
std::string encode_response(const Response& response);

// Reads one reply (already trimmed): `exit` required, the other keys
// optional, unknown keys ignored; errors positioned as parse_request's.
support::Result<Response> parse_response(std::string_view text);

// The reply of a request that failed before or while running its command.
Response error_response(std::string message);

}  // namespace wm_protocol
