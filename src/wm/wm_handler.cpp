/*
 * Answers one request line for the daemon. parse_request_line turns the line into a request or the
 * reason it is malformed, effort_of sorts it by how its reply is found, and reply_to runs the
 * named command against a store snapshot. QuickReader is a second road for plain ping, status and
 * shutdown lines: append_quick_reply writes their whole reply into the caller's line, and shares
 * put_status with the full road so both give the same status text. shutdown_arrived and
 * refusal_line work only in fixed buffers, so they take no heap memory.
 */
#include "wm/wm_handler.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "support/json.hpp"
#include "support/text.hpp"
#include "wm/wm_commands.hpp"
#include "wm/wm_log.hpp"
#include "wm/wm_skill.hpp"
#include "wm/wm_sync.hpp"

namespace wm_handler {

using support::Error;
using support::Result;
using wm_protocol::Request;
using wm_protocol::Response;
using wm_reply::Reply;

namespace {

// Only stdout is set; exit and err keep Response's own defaults.
Response text_reply(std::string out) {
  Response r;
  r.out = std::move(out);
  return r;
}

// For example, {"a","b"} with " " gives "a b"; an empty list gives "".
std::string joined(const std::vector<std::string>& words, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += separator;
    out += words[i];
  }
  return out;
}

Response malformed(const std::string& why) { return wm_protocol::error_response("malformed request: " + why); }

// The status line's text, handed to `put` a piece at a time: taking no
// memory of its own.
template <class Put>
void put_status(const wm_fs::WorkloadFs& store, Put put) {
  // The snapshot and the retained ones are held while the pieces are put, so the version views
  // stay alive. Only the first `retained` entries of `older` are filled. 24 bytes hold any 64-bit
  // count, so to_chars cannot run out of room. With version "v3", 2 files, a schema and one older
  // "v2", the text is "current=v3 workloads=2 schema=present retained=[v3, v2]\n".
  const wm_fs::SnapshotRef snap = store.snapshot();
  std::array<wm_fs::SnapshotRef, wm_fs::WorkloadFs::kHistory> older;
  const size_t retained = store.retained(older);
  char count[24];
  const auto end = std::to_chars(count, count + sizeof count, snap->files.size()).ptr;
  put("current=");
  put(snap->version.empty() ? std::string_view("(none)") : std::string_view(snap->version));
  put(" workloads=");
  put(std::string_view(count, static_cast<size_t>(end - count)));
  put(snap->schema ? " schema=present" : " schema=absent");
  put(" retained=[");
  put(snap->version);
  for (size_t i = 0; i < retained; ++i) {
    put(", ");
    put(older[i]->version);
  }
  put("]\n");
}

// Each known command name is tried in turn; any other name falls through to the "unknown command"
// error at the end.
Reply command_reply(wm_fs::WorkloadFs& store, const Request& request) {
  const std::string& cmd = request.cmd;
  if (cmd == "ping") return Reply(text_reply("pong"));
  if (cmd == "status") {
    Response status;
    put_status(store, [&](std::string_view piece) { status.out += piece; });
    status.err = wm_log::problem();  // the log the daemon could not keep
    return Reply(status);
  }
  if (cmd == "schema") {
    // The schema as stored, not copied: it lives as long as the reply.
    const auto snap = store.snapshot();
    if (!snap->schema) {
      Response none;
      none.exit = 2;
      none.err = "schema: no schema loaded\n";
      return Reply(none);
    }
    const std::string& text = *snap->schema;
    // A newline is added only when the schema lacks one: "{}" gets "\n", while "{}\n" gets "".
    const bool ends_line = !text.empty() && text.back() == '\n';
    return Reply(0, wm_commands::text_stdout(snap->schema, text, ends_line ? "" : "\n"), "");
  }
  if (cmd == "skill") {
    wm_sync::check_skill_version(*store.snapshot());
    return Reply(0, wm_commands::text_stdout(nullptr, wm_skill::skill_text()), "");
  }
  if (cmd == "shutdown") {
    Reply reply(text_reply("shutting down\n"));
    reply.set_shutdown();
    return reply;
  }
  if (cmd == "sync") {
    auto summary = wm_sync::sync(store);
    if (!summary) return Reply(wm_protocol::error_response("sync failed: " + summary.error().chain()));
    return Reply(text_reply(*summary + "\n"));
  }
  if (cmd == "ls" || cmd == "read" || cmd == "find" || cmd == "grep") {
    const auto snap = store.snapshot();  // the whole command sees this one version
    const wm_commands::Files files(snap, &snap->files);
    // Only grep takes the request's color flag.
    auto output = cmd == "ls"     ? wm_commands::run_ls(files, request.args)
                  : cmd == "read" ? wm_commands::run_read(files, request.args)
                  : cmd == "find" ? wm_commands::run_find(files, request.args)
                                  : wm_commands::run_grep(files, request.args, request.color);
    // Only the error's own message is kept, prefixed by the command name, unlike sync above, which
    // reports the whole chain.
    if (!output) return Reply(wm_protocol::error_response(cmd + ": " + output.error().message()));
    return Reply(output->exit, std::move(output->out), output->err);
  }
  // Answered as a malformed request naming its arguments, as it always was.
  if (cmd == "__bad") return Reply(malformed(joined(request.args, " ")));
  return Reply(wm_protocol::error_response("unknown command: " + cmd));
}

}  // namespace

// too_long is checked first, so the text of an overlong line is never looked at. line_text can
// itself fail, for example on invalid UTF-8. A line that trims to nothing is refused before the
// parser sees it.
Result<Request> parse_request_line(std::string_view line, bool too_long, size_t max) {
  if (too_long) return Error("request line longer than " + std::to_string(max) + " bytes");
  auto trimmed = wm_protocol::line_text(line);
  if (!trimmed) return std::move(trimmed).error();
  if (trimmed->empty()) return Error("the request line is empty");
  return wm_protocol::parse_request(*trimmed);
}

Effort effort_of(const Result<Request>& request) {
  // A malformed line's reply is only its error text, so it needs no work.
  if (!request) return Effort::at_once;
  const std::string& cmd = request->cmd;
  if (cmd == "ping" || cmd == "status" || cmd == "shutdown") return Effort::at_once;
  // Any other name, unknown ones included, counts as work: "ls" gives work, "sync" gives wait.
  return cmd == "sync" ? Effort::wait : Effort::work;
}

Reply reply_to(wm_fs::WorkloadFs& store, const Result<Request>& request) {
  if (!request) return Reply(malformed(request.error().chain()));
  return command_reply(store, *request);
}

Reply out_of_memory_reply(const Result<Request>& request) {
  // For a parsed "grep" this reads "the reply to grep"; an unparsed line gets "a reply".
  const std::string what = request ? "the reply to " + request->cmd : std::string("a reply");
  return Reply(wm_protocol::error_response("out of memory: the daemon could not make " + what +
                                           "; try again, or ask for less at once"));
}

Reply busy_reply(size_t waiting) {
  return Reply(wm_protocol::error_response("daemon busy: " + std::to_string(waiting) + " requests waiting; try again"));
}

namespace {

// Reads a request object of the quick form, a step at a time.
class QuickReader {
 public:
  explicit QuickReader(std::string_view line) : line_(line) {}

  // Each of cmd, args and color is accepted at most once, in any order. `args` and `color` mark
  // whether they were seen, and an empty cmd is refused, so cmd.empty() means not yet seen. "{}"
  // fails at the first key, and a trailing comma fails because no key follows it.
  Quick read() {
    std::string_view cmd;
    bool args = false;
    bool color = false;
    blank();
    if (!take('{')) return Quick::none;
    blank();
    do {
      blank();
      std::string_view key;
      if (!string(key)) return Quick::none;
      blank();
      if (!take(':')) return Quick::none;
      blank();
      if (key == "cmd" && cmd.empty()) {
        if (!string(cmd) || cmd.empty()) return Quick::none;
      } else if (key == "args" && !args) {
        args = true;
        if (!strings()) return Quick::none;
      } else if (key == "color" && !color) {
        color = true;
        // A longer word such as "truex" leaves "x" unread, and the following ',' or '}' check then
        // fails.
        if (!word("true") && !word("false")) return Quick::none;
      } else {
        return Quick::none;  // another key, or one said twice: for the full reader
      }
      blank();
    } while (take(','));
    if (!take('}')) return Quick::none;
    blank();
    // Anything after the closing brace but white space (the "\n" included) sends the line to the
    // full reader.
    if (at_ != line_.size()) return Quick::none;
    if (cmd == "ping") return Quick::ping;
    if (cmd == "status") return Quick::status;
    if (cmd == "shutdown") return Quick::shutdown;
    return Quick::none;
  }

 private:
  void blank() {
    while (at_ < line_.size() && (line_[at_] == ' ' || line_[at_] == '\t' || line_[at_] == '\r' || line_[at_] == '\n')) {
      ++at_;
    }
  }
  bool take(char c) {
    if (at_ >= line_.size() || line_[at_] != c) return false;
    ++at_;
    return true;
  }
  bool word(std::string_view w) {
    // substr stops at the line's end, so a shorter tail simply compares unequal.
    if (line_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }
  // A string of printable ASCII without escapes.
  bool string(std::string_view& out) {
    if (!take('"')) return false;
    const size_t start = at_;
    while (at_ < line_.size() && line_[at_] != '"') {
      const auto c = static_cast<unsigned char>(line_[at_]);
      // Control characters, non-ASCII bytes and backslashes are refused, so the view needs no
      // unescaping and is the string's value as it stands.
      if (c < 0x20 || c >= 0x7F || c == '\\') return false;
      ++at_;
    }
    out = line_.substr(start, at_ - start);
    return take('"');
  }
  // An array of such strings.
  bool strings() {
    if (!take('[')) return false;
    blank();
    if (take(']')) return true;
    do {
      blank();
      std::string_view item;
      if (!string(item)) return false;
      blank();
    } while (take(','));
    return take(']');
  }

  std::string_view line_;
  size_t at_ = 0;
};

}  // namespace

Quick quick_request(std::string_view line) noexcept { return QuickReader(line).read(); }

// Status pieces are escaped straight into `line` as put_status gives them. The stderr field
// appears only when the log problem is non-empty. Quick::none appends nothing.
void append_quick_reply(Quick quick, const wm_fs::WorkloadFs& store, std::string& line) {
  switch (quick) {
    case Quick::ping:
      line += "{\"exit\":0,\"stdout\":\"pong\"}\n";
      return;
    case Quick::shutdown:
      line += kShutdownLine;
      return;
    case Quick::status:
      line += "{\"exit\":0,\"stdout\":\"";
      put_status(store, [&](std::string_view piece) { json::append_escaped(line, piece); });
      line += '"';
      if (!wm_log::problem().empty()) {
        line += ",\"stderr\":\"";
        json::append_escaped(line, wm_log::problem());
        line += '"';
      }
      line += "}\n";
      return;
    case Quick::none:
      return;
  }
}

bool shutdown_arrived(int fd, std::string_view so_far) noexcept {
  // Bytes already held are copied into this stack buffer; when they fill it or more, the line is
  // longer than this check reads and the answer is false.
  std::array<char, 256> line{};  // the longest quick shutdown line a client sends, and more
  if (so_far.size() >= line.size()) return false;
  std::memcpy(line.data(), so_far.data(), so_far.size());
  size_t size = so_far.size();
  if (so_far.find('\n') == std::string_view::npos) {
    // A single non-blocking read takes whatever has arrived. Errors and an empty socket leave just
    // `so_far`, and the bytes read are taken off the connection.
    const ssize_t got = ::recv(fd, line.data() + size, line.size() - size, MSG_DONTWAIT);
    if (got > 0) size += static_cast<size_t>(got);
  }
  const std::string_view read(line.data(), size);
  const size_t end = read.find('\n');
  // Only the first line up to its newline is judged; a line without a newline is never taken as a
  // shutdown.
  return end != std::string_view::npos && quick_request(read.substr(0, end + 1)) == Quick::shutdown;
}

std::string_view refusal_line(size_t open, std::span<char> buf) noexcept {
  const int n = std::snprintf(buf.data(), buf.size(),
                              "{\"exit\":2,\"stdout\":\"\",\"error\":\"daemon busy: %zu connections open, as many as "
                              "it serves at once; try again\"}\n",
                              open);
  // snprintf returns the length it would have written, so on truncation the view is clamped to the
  // bytes actually in buf: a 64-byte buf gives 63. A negative result gives an empty view.
  return std::string_view(buf.data(), n > 0 ? std::min(static_cast<size_t>(n), buf.size() - 1) : 0);
}

}  // namespace wm_handler
