#include "wm/wm_handler.hpp"

#include <sys/socket.h>

#include <array>
#include <cstring>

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

std::optional<Result<Request>> parse_request_line(const wm_socket::LineBuffer& line) {
  if (line.too_long()) {
    return Result<Request>(Error("request line longer than " + std::to_string(line.max()) + " bytes"));
  }
  auto trimmed = wm_protocol::line_text(line.bytes());
  if (!trimmed) return Result<Request>(std::move(trimmed).error());
  if (trimmed->empty()) return std::nullopt;
  return wm_protocol::parse_request(*trimmed);
}

Effort effort_of(const Result<Request>& request) {
  if (!request) return Effort::at_once;
  const std::string& cmd = request->cmd;
  if (cmd == "ping" || cmd == "status" || cmd == "shutdown") return Effort::at_once;
  return cmd == "sync" ? Effort::wait : Effort::work;
}

Reply reply_to(wm_fs::WorkloadFs& store, const Result<Request>& request) {
  Reply reply;
  reply.line =
      wm_protocol::encode_response_line(request ? run_command(store, *request) : malformed(request.error().chain()));
  reply.shutdown = request && request->cmd == "shutdown";
  return reply;
}

Reply out_of_memory_reply(const Result<Request>& request) {
  const std::string what = request ? "the reply to " + request->cmd : std::string("a reply");
  return {wm_protocol::encode_response_line(wm_protocol::error_response(
              "out of memory: the daemon could not make " + what + "; try again, or ask for less at once")),
          false};
}

bool is_shutdown_line(std::string_view line) noexcept {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!line.empty() && blank(line.front())) line.remove_prefix(1);
  while (!line.empty() && blank(line.back())) line.remove_suffix(1);
  constexpr std::string_view kForms[] = {
      R"({"cmd":"shutdown"})",
      R"({"cmd":"shutdown","args":[]})",
      R"({"cmd":"shutdown","args":[],"color":false})",
      R"({"cmd":"shutdown","args":[],"color":true})",
  };
  for (std::string_view form : kForms) {
    if (line == form) return true;
  }
  return false;
}

bool shutdown_arrived(int fd, std::string_view so_far) noexcept {
  std::array<char, 128> line{};  // the longest shutdown line, and more
  if (so_far.size() >= line.size()) return false;
  std::memcpy(line.data(), so_far.data(), so_far.size());
  size_t size = so_far.size();
  if (so_far.find('\n') == std::string_view::npos) {
    const ssize_t got = ::recv(fd, line.data() + size, line.size() - size, MSG_DONTWAIT);
    if (got > 0) size += static_cast<size_t>(got);
  }
  const std::string_view read(line.data(), size);
  const size_t end = read.find('\n');
  return end != std::string_view::npos && is_shutdown_line(read.substr(0, end + 1));
}

Reply busy_reply(size_t waiting) {
  return {wm_protocol::encode_response_line(wm_protocol::error_response(
              "daemon busy: " + std::to_string(waiting) + " requests waiting; try again")),
          false};
}

}  // namespace wm_handler
