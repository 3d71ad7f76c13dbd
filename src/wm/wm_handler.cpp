#include "wm/wm_handler.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "support/text.hpp"
#include "wm/wm_commands.hpp"
#include "wm/wm_skill.hpp"
#include "wm/wm_sync.hpp"

namespace wm_daemon {

using support::Error;
using support::Result;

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
  check_skill_version(*store.snapshot());
  return text_reply(std::string(wm_skill::skill_text()));
}

// Reads up to and including the first "\n" of the stream (or to its end);
// whatever follows the newline in the same chunk is dropped.
struct Line {
  std::string bytes;
  bool too_long = false;
};

Result<Line> read_line(int fd, size_t max_request) {
  Line line;
  char buf[8192];
  while (true) {
    const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Error("timed out waiting for the request");
      return Error(support::errno_text(errno));
    }
    if (r == 0) return line;
    const std::string_view chunk(buf, static_cast<size_t>(r));
    const size_t nl = chunk.find('\n');
    line.bytes.append(chunk.substr(0, nl == std::string_view::npos ? chunk.size() : nl + 1));
    if (line.bytes.size() > max_request) {
      line.too_long = true;
      return line;
    }
    if (nl != std::string_view::npos) return line;
  }
}

support::Status send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t w = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Error("timed out writing the reply");
      return Error(support::errno_text(errno));
    }
    if (w == 0) return Error("failed to write whole buffer");
    bytes.remove_prefix(static_cast<size_t>(w));
  }
  return {};
}

}  // namespace

Response run_command(wm_fs::WorkloadFs& store, const Request& request) {
  const std::string& cmd = request.cmd;
  if (cmd == "ping") return text_reply("pong");
  if (cmd == "status") return status(store);
  if (cmd == "schema") return schema(store);
  if (cmd == "skill") return skill(store);
  if (cmd == "shutdown") return text_reply("shutting down\n");
  if (cmd == "sync") {
    auto summary = sync(store);
    if (!summary) return error_response("sync failed: " + summary.error().chain());
    return text_reply(*summary + "\n");
  }
  if (cmd == "ls" || cmd == "read" || cmd == "find" || cmd == "grep") {
    const auto snap = store.snapshot();  // the whole command sees this one version
    const auto& files = snap->files;
    auto output = cmd == "ls"     ? wm_commands::run_ls(files, request.args)
                  : cmd == "read" ? wm_commands::run_read(files, request.args)
                  : cmd == "find" ? wm_commands::run_find(files, request.args)
                                  : wm_commands::run_grep(files, request.args, request.color);
    if (!output) return error_response(cmd + ": " + output.error().message());
    return to_response(std::move(output).value());
  }
  if (cmd == "__bad") return error_response("malformed request: " + joined(request.args, " "));
  return error_response("unknown command: " + cmd);
}

Result<Handled> handle_connection(int fd, wm_fs::WorkloadFs& store, size_t max_request) {
  auto line = read_line(fd, max_request);
  if (!line) return std::move(line).error();
  Request request;
  if (line->too_long) {
    request = {"__bad", {"request line longer than " + std::to_string(max_request) + " bytes"}, false};
  } else {
    if (!text::is_valid_utf8(line->bytes)) return Error("stream did not contain valid UTF-8");
    const std::string_view trimmed = text::trim(line->bytes);
    if (trimmed.empty()) return Handled{};
    auto parsed = parse_request(trimmed);
    request = parsed ? std::move(parsed).value() : Request{"__bad", {parsed.error().chain()}, false};
  }
  const Response response = run_command(store, request);
  std::string wire = encode_response(response);
  wire += '\n';
  if (auto sent = send_all(fd, wire); !sent) return std::move(sent).error();
  return Handled{request.cmd == "shutdown"};
}

}  // namespace wm_daemon
