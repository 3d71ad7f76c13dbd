#include "wm/wm_handler.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "support/text.hpp"
#include "wm/wm_skill.hpp"
#include "wm/wm_sync.hpp"

namespace wm_handler {

using support::Error;
using support::Result;
using wm_protocol::Request;
using wm_protocol::Response;

namespace {

Response text_reply(std::string out) {
  Response r;
  r.out = std::move(out);
  return r;
}

std::string joined(const std::vector<std::string>& words, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += separator;
    out += words[i];
  }
  return out;
}

Response malformed(const std::string& why) { return wm_protocol::error_response("malformed request: " + why); }

Response status(wm_fs::WorkloadFs& store) {
  const auto snap = store.snapshot();
  const auto versions = store.versions();
  return text_reply("current=" + (snap->version.empty() ? std::string("(none)") : snap->version) + " workloads=" +
                    std::to_string(snap->files.size()) + " schema=" + (snap->schema ? "present" : "absent") +
                    " retained=[" + joined(versions, ", ") + "]\n");
}

Response schema(wm_fs::WorkloadFs& store) {
  const auto snap = store.snapshot();
  if (!snap->schema) {
    Response r;
    r.exit = 2;
    r.err = "schema: no schema loaded\n";
    return r;
  }
  std::string out = *snap->schema;
  if (out.empty() || out.back() != '\n') out += '\n';
  return text_reply(std::move(out));
}

Response skill(wm_fs::WorkloadFs& store) {
  wm_sync::check_skill_version(*store.snapshot());
  return text_reply(std::string(wm_skill::skill_text()));
}

// Writes all of bytes to fd by `deadline`, waiting for room as needed.
support::Status send_all(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
  while (!bytes.empty()) {
    const ssize_t w = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      bytes.remove_prefix(static_cast<size_t>(w));
      continue;
    }
    if (w == 0) return Error("failed to write whole buffer");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error(support::errno_text(errno));
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error("timed out writing the reply");
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, INT32_MAX))) < 0 && errno != EINTR) {
      return Error(support::errno_text(errno));
    }
  }
  return {};
}

}  // namespace

Response to_response(wm_commands::CommandOutput output) {
  Response r;
  r.exit = output.exit;
  r.out = text::is_valid_utf8(output.out) ? std::move(output.out) : text::decode_lossy(output.out);
  r.err = text::is_valid_utf8(output.err) ? std::move(output.err) : text::decode_lossy(output.err);
  return r;
}

Response run_command(wm_fs::WorkloadFs& store, const Request& request) {
  const std::string& cmd = request.cmd;
  if (cmd == "ping") return text_reply("pong");
  if (cmd == "status") return status(store);
  if (cmd == "schema") return schema(store);
  if (cmd == "skill") return skill(store);
  if (cmd == "shutdown") return text_reply("shutting down\n");
  if (cmd == "sync") {
    auto summary = wm_sync::sync(store);
    if (!summary) return wm_protocol::error_response("sync failed: " + summary.error().chain());
    return text_reply(*summary + "\n");
  }
  if (cmd == "ls" || cmd == "read" || cmd == "find" || cmd == "grep") {
    const auto snap = store.snapshot();  // the whole command sees this one version
    const auto& files = snap->files;
    auto output = cmd == "ls"     ? wm_commands::run_ls(files, request.args)
                  : cmd == "read" ? wm_commands::run_read(files, request.args)
                  : cmd == "find" ? wm_commands::run_find(files, request.args)
                                  : wm_commands::run_grep(files, request.args, request.color);
    if (!output) return wm_protocol::error_response(cmd + ": " + output.error().message());
    return to_response(std::move(output).value());
  }
  // Answered as a malformed request naming its arguments, as it always was.
  if (cmd == "__bad") return malformed(joined(request.args, " "));
  return wm_protocol::error_response("unknown command: " + cmd);
}

bool RequestLine::take(std::string_view piece) {
  const size_t nl = piece.find('\n');
  const std::string_view part = piece.substr(0, nl == std::string_view::npos ? piece.size() : nl + 1);
  if (!too_long_ && bytes_.size() + part.size() > max_) {
    too_long_ = true;
    std::string().swap(bytes_);
  }
  if (!too_long_) bytes_.append(part);
  return nl != std::string_view::npos;
}

std::optional<Result<Request>> RequestLine::request() const {
  if (too_long_) return Result<Request>(Error("request line longer than " + std::to_string(max_) + " bytes"));
  if (!text::is_valid_utf8(bytes_)) return Result<Request>(Error("stream did not contain valid UTF-8"));
  const std::string_view trimmed = text::trim(bytes_);
  if (trimmed.empty()) return std::nullopt;
  return wm_protocol::parse_request(trimmed);
}

Result<Handled> answer(int fd, wm_fs::WorkloadFs& store, const Result<Request>& request,
                       std::chrono::milliseconds write_limit) {
  const Response response = request ? run_command(store, *request) : malformed(request.error().chain());
  std::string wire = wm_protocol::encode_response(response);
  wire += '\n';
  if (auto sent = send_all(fd, wire, std::chrono::steady_clock::now() + write_limit); !sent) {
    return std::move(sent).error();
  }
  return Handled{request && request->cmd == "shutdown"};
}

}  // namespace wm_handler
