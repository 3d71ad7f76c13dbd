#include "cli/hook_commands.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <span>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "cli/cli.hpp"
#include "cli/main.hpp"
#include "cli/telemetry_handoff.hpp"
#include "hooks/agent_hooks.hpp"
#include "hooks/agent_hooks_search.hpp"
#include "hooks/kg_lookup.hpp"
#include "hooks/post_grep.hpp"
#include "hooks/related_block.hpp"
#include "support/files.hpp"
#include "support/stdio.hpp"
#include "support/tool_runner.hpp"
#include "support/text.hpp"

namespace cli {

namespace {

using Clock = std::chrono::steady_clock;

// The largest hook event read; search output beyond this is not enriched.
constexpr size_t kMaxHookPayloadBytes = size_t{16} << 20;

uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// "{"hookSpecificOutput":{"hookEventName":"PostToolUse",<key>:<value>,"metrics":M}}\n"
std::string hook_output(std::string_view key, std::string_view value_json, const kg_lookup::HookMetrics& metrics) {
  std::string out = R"({"hookSpecificOutput":{"hookEventName":"PostToolUse",")";
  out += key;
  out += "\":";
  out += value_json;
  out += ",\"metrics\":";
  post_grep::append_metrics(out, metrics);
  out += "}}\n";
  return out;
}

// Without a related-files block the response goes back only when lines
// showing our own index files were taken out of it.
std::string claude_output(const agent_hooks::HookOutcome& outcome) {
  if (!outcome.additional_context) {
    if (!outcome.index_lines_dropped) return "";
    return hook_output("updatedToolOutput", json::dump(outcome.tool_response), outcome.metrics);
  }
  const std::string& context = *outcome.additional_context;
  const std::string new_text = outcome.original_text.empty() ? context : outcome.original_text + "\n\n" + context;
  json::Value updated = outcome.tool_response.is_object() ? outcome.tool_response : json::Value::object();
  if (outcome.tool_name == "Bash") {
    updated["stdout"] = new_text;
  } else {
    updated["mode"] = "content";
    updated["content"] = new_text;
  }
  return hook_output("updatedToolOutput", json::dump(updated), outcome.metrics);
}

// Codex rejects the whole output when hookSpecificOutput holds any key beyond
// the ones it knows, so the metrics go only to telemetry and the debug log.
std::string codex_output(const agent_hooks::CodexHookOutcome& outcome) {
  if (!outcome.additional_context) return "";
  std::string out = R"({"hookSpecificOutput":{"hookEventName":"PostToolUse","additionalContext":)";
  json::append_string(out, *outcome.additional_context);
  out += "}}\n";
  return out;
}

// The search request inside post-grep's: its matches, or else its text, read
// from the given directory.
kg_lookup::SearchRequest search_of(const post_grep::PostGrepRequest& request, const std::string& cwd) {
  kg_lookup::SearchRequest search;
  search.cwd = cwd;
  if (!request.output) return search;
  search.matches = request.output->matches;
  search.text = request.output->text.value_or("");
  return search;
}

// The search's text with the block after it, an empty line between; the text
// alone without a block.
std::string with_block(std::string text, const std::string& block) {
  if (block.empty()) return text;
  if (!text.ends_with('\n')) text += '\n';
  return text + "\n" + block;
}

std::string post_grep_output(const post_grep::PostGrepRequest& request, const kg_lookup::SearchRequest& search,
                             const kg_lookup::LookupResult& found) {
  std::string out = "{";
  if (request.input) {
    out += "\"input\":{";
    bool first = true;
    const auto member = [&](const char* key, const std::optional<std::string>& value) {
      if (!value) return;
      if (!first) out += ',';
      first = false;
      json::append_string(out, key);
      out += ':';
      json::append_string(out, *value);
    };
    member("pattern", request.input->pattern);
    member("path", request.input->path);
    member("include", request.input->include);
    out += "},";
  }
  out += "\"output\":{";
  if (request.output && request.output->title) {
    out += "\"title\":";
    json::append_string(out, *request.output->title);
    out += ',';
  }
  if (request.output && request.output->metadata) {
    out += "\"metadata\":" + json::dump(*request.output->metadata) + ",";
  }
  out += "\"text\":";
  json::append_string(out, with_block(search.text, related_block::render(found.sections)));
  if (request.output && request.output->matches) {
    out += ",\"matches\":[";
    for (size_t i = 0; i < request.output->matches->size(); ++i) {
      if (i > 0) out += ',';
      post_grep::append_grep_match(out, (*request.output->matches)[i]);
    }
    out += ']';
  }
  out += ",\"relatedFiles\":[";
  for (size_t i = 0; i < found.related_files.size(); ++i) {
    if (i > 0) out += ',';
    json::append_string(out, found.related_files[i]);
  }
  out += "],\"kgApplied\":";
  out += found.metrics.kg_applied ? "true" : "false";
  out += "},\"metrics\":";
  post_grep::append_metrics(out, found.metrics);
  out += "}\n";
  return out;
}

}  // namespace

uint64_t token_estimate(std::string_view context) {
  uint64_t chars = 0;
  for (const char c : context) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
  }
  return chars / 4;
}

int parse_exit_code(std::string_view value) {
  std::string_view digits = value;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  int64_t n = 0;
  for (const char c : digits) {
    n = n * 10 + (c - '0');
    if (n > int64_t{1} << 31) return 0;
  }
  if (negative) n = -n;
  if (n > INT32_MAX || n < INT32_MIN) return 0;
  return static_cast<int>(n);
}

namespace {

// The life of an agent hook: the event in, the core once, the usage handed
// over, and one line out when the core has something to say. Whatever goes
// wrong, nothing is printed: the agent keeps its tool's own output.
template <class Core, class Print>
CommandResult run_agent_hook(const char* cmd, const char* agent, Core core, Print print) {
  try {
    // A larger event is drained and left alone: the agent keeps its output.
    const std::string input = stdio::read_stdin_at_most(kMaxHookPayloadBytes).value_or("");
    const std::string fallback = fallback_dir();
    const auto limits = kg_lookup::LookupLimits::from_environment();
    const auto debug = agent_hooks::DebugSwitches::from_environment();
    const auto start = Clock::now();
    const auto outcome = core(input, fallback, limits, debug);
    const uint64_t latency = elapsed_ms(start);
    if (!outcome) return 0;
    spawn_telemetry_emit(cmd, agent, fallback, outcome->session_id, outcome->metrics, latency,
                         token_estimate(outcome->additional_context.value_or("")));
    if (const std::string out = print(*outcome); !out.empty()) stdio::write_stdout(out);
  } catch (...) {
  }
  return 0;
}

}  // namespace

CommandResult cmd_claude_hook(const std::vector<std::string>& /*args*/) {
  return run_agent_hook("claude-hook", "claude", agent_hooks::claude_post_tool_use, claude_output);
}

CommandResult cmd_codex_hook(const std::vector<std::string>& /*args*/) {
  return run_agent_hook("codex-hook", "codex", agent_hooks::codex_post_tool_use, codex_output);
}

CommandResult cmd_post_grep(const std::vector<std::string>& /*args*/) {
  const std::string input = stdio::read_stdin();
  if (text::is_blank(input)) return CommandFailure{support::Error("empty stdin (expected JSON)"), kUsageStatus};
  auto request = post_grep::read_post_grep_request(input);
  if (!request) {
    return CommandFailure{support::Error("invalid JSON on stdin: " + request.error().message()), kUsageStatus};
  }
  const kg_lookup::SearchRequest search = search_of(*request, fallback_dir());
  const auto found = kg_lookup::look_up(search, kg_lookup::LookupLimits::from_environment());
  stdio::write_stdout(post_grep_output(*request, search, found));
  return 0;
}

namespace {

// What rg-shim prints of a search: its output as it comes, less the lines
// that show our own index files, then the related-files block of the files
// it named. Each piece read goes on in one write.
class ShimOutput {
 public:
  // Takes the bytes kept, with whether a line has been left out before
  // them; false once it takes no more.
  using Sink = std::function<bool(std::string_view bytes, bool after_a_drop)>;

  // With files_only, only the lines that name existing files count: the
  // tool's own messages may come among its output (at a terminal). The kept
  // bytes go to standard output, or to the sink given.
  ShimOutput(const std::string& dir, bool files_only, Sink sink = {})
      : dir_(dir),
        paths_(dir, agent_hooks::ShimPathReader::kMaxPaths, agent_hooks::ShimPathReader::kMaxPathBytes, files_only),
        shown_(dir, [this](std::string_view bytes) { keep(bytes); }),
        sink_(sink ? std::move(sink) : [](std::string_view bytes, bool) {
          return files::write_all(STDOUT_FILENO, bytes).ok();
        }) {}

  // Whether a line was left out.
  bool dropped() const { return shown_.dropped(); }

  // False once standard output no longer takes what is written.
  bool feed(std::string_view bytes) {
    piece_ = bytes;
    shown_.feed(bytes);
    write_kept();
    return open_;
  }

  // Once the search's output has ended: what was held of it.
  void end_output() {
    piece_ = {};
    shown_.finish();
    write_kept();
  }

  // Then the block, when the index knows the files shown. False when it
  // could not be written whole.
  bool print_block() {
    if (!open_) return true;
    try {
      const auto start = Clock::now();
      const auto limits = kg_lookup::LookupLimits::from_environment();
      const auto outcome = agent_hooks::rg_shim_related(paths_.finish(), dir_, limits);
      const uint64_t latency = elapsed_ms(start);
      const std::string& block = outcome.related_block.value_or("");
      spawn_telemetry_emit("codex-hook", "codex", dir_, std::nullopt, outcome.metrics, latency, token_estimate(block));
      if (outcome.related_block) {
        // The block starts on a line of its own; output without a block is
        // left as it came, a missing last line feed included.
        std::string tail = last_ == '\n' ? "\n" : "\n\n";
        tail += block;
        if (!tail.ends_with('\n')) tail += '\n';
        return files::write_all(STDOUT_FILENO, tail).ok();
      }
    } catch (...) {
    }
    return true;
  }

 private:
  // What the filter passes of the piece: the piece's own bytes while they
  // follow on from each other, a copy once they do not (or are the filter's).
  void keep(std::string_view bytes) {
    if (bytes.empty()) return;
    const bool in_piece = bytes.data() >= piece_.data() && bytes.data() + bytes.size() <= piece_.data() + piece_.size();
    if (held_.empty() && in_piece && (run_.empty() || run_.data() + run_.size() == bytes.data())) {
      run_ = run_.empty() ? bytes : std::string_view(run_.data(), run_.size() + bytes.size());
      return;
    }
    if (held_.empty()) held_.assign(run_);
    run_ = {};
    held_.append(bytes);
  }

  void write_kept() {
    const std::string_view bytes = held_.empty() ? run_ : std::string_view(held_);
    if (open_ && !bytes.empty()) {
      last_ = bytes.back();
      paths_.feed(bytes);
      open_ = sink_(bytes, shown_.dropped());
    }
    run_ = {};
    held_.clear();
  }

  std::string dir_;
  agent_hooks::ShimPathReader paths_;
  agent_hooks::IndexLineFilter shown_;
  std::string_view piece_;
  std::string_view run_;
  std::string held_;
  Sink sink_;
  char last_ = '\n';
  bool open_ = true;
};

// Whether the arguments ask the tool for a list or a text of its own, not
// for a search: rg's file list, type list, help and version, grep's help
// and version.
bool lists_rather_than_searches(std::string_view tool, const std::vector<std::string>& args) {
  static constexpr std::array<std::string_view, 6> kRgLists = {"--files", "--type-list", "--help",
                                                               "-h",      "--version",   "-V"};
  static constexpr std::array<std::string_view, 3> kGrepLists = {"--help", "--version", "-V"};
  const std::span<const std::string_view> lists = tool == "rg" ? std::span<const std::string_view>(kRgLists)
                                                  : tool == "grep" ? std::span<const std::string_view>(kGrepLists)
                                                                   : std::span<const std::string_view>();
  for (const auto& arg : args) {
    if (arg == "--") break;
    if (std::find(lists.begin(), lists.end(), arg) != lists.end()) return true;
  }
  return false;
}

// Whether the search prints where its reader is: to a terminal, where a
// person reads it, or into what its session's first process prints to now,
// which whoever started the session reads. Claude Code and Codex start each
// command in a session of its own, with no terminal, and read what it
// prints (through a pipe, or a file); a person's shell leads the session of
// its terminal. Output that goes elsewhere is another program's, captured
// on its way to be used: make's $(shell …), watch drawing its screen, a
// pipeline inside a git alias, a picker's list. Without /proc there is no
// telling: it is the reader's.
bool prints_where_the_session_reads() {
  if (::isatty(STDOUT_FILENO) == 1) return true;
  struct stat ours {};
  if (::fstat(STDOUT_FILENO, &ours) != 0) return false;
  struct stat proc {};
  if (::stat("/proc/self/fd/1", &proc) != 0) return true;
  // 0: the session's first process is outside our process namespace (a
  // container's), where we cannot look.
  const pid_t leader = ::getsid(0);
  if (leader == 0) return true;
  if (leader < 0) return false;
  struct stat theirs {};
  const std::string path = "/proc/" + std::to_string(leader) + "/fd/1";
  if (::stat(path.c_str(), &theirs) != 0) return false;
  return ours.st_dev == theirs.st_dev && ours.st_ino == theirs.st_ino;
}

// Our output as a file the tool can write itself and we can read back and
// rewrite: a regular file, opened again by its /proc name. The tool's
// output starts at `start`.
struct OwnFile {
  files::Fd read;
  files::Fd write;
  bool appends = false;
  uint64_t start = 0;
};
bool open_own_output_file(OwnFile& file) {
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  file.read.fd = ::open("/proc/self/fd/1", O_RDONLY | O_CLOEXEC | O_NOCTTY);
  file.write.fd = ::open("/proc/self/fd/1", O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (file.read.fd < 0 || file.write.fd < 0) return false;
  const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
  file.appends = flags >= 0 && (flags & O_APPEND) != 0;
  const off_t at = file.appends ? st.st_size : ::lseek(STDOUT_FILENO, 0, SEEK_CUR);
  if (at < 0) return false;
  file.start = static_cast<uint64_t>(at);
  return true;
}

// Where the tool's output in our file ends now.
uint64_t output_end(const OwnFile& file) {
  if (!file.appends) {
    const off_t at = ::lseek(STDOUT_FILENO, 0, SEEK_CUR);
    return at < 0 ? file.start : static_cast<uint64_t>(at);
  }
  struct stat st {};
  return ::fstat(STDOUT_FILENO, &st) == 0 ? static_cast<uint64_t>(st.st_size) : file.start;
}

// The search's output as the tool wrote it into our file, read back: the
// lines shown go through `shown`, whose sink writes what it keeps back over
// the output once a line has been left out (`kept` counts it), and the file
// then ends after them. Where the output kept ends.
uint64_t read_back(const OwnFile& file, ShimOutput& shown, const uint64_t& kept) {
  constexpr size_t kPiece = size_t{256} << 10;
  const uint64_t end = output_end(file);
  const std::unique_ptr<char[]> buffer(new char[kPiece]);
  for (uint64_t at = file.start; at < end;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kPiece, end - at));
    const size_t n = files::read_at(file.read.fd, at, buffer.get(), want);
    if (n == 0) break;
    shown.feed(std::string_view(buffer.get(), n));
    at += n;
  }
  shown.end_output();
  if (!shown.dropped()) return end;
  const uint64_t new_end = file.start + kept;
  (void)!::ftruncate(file.write.fd, static_cast<off_t>(new_end));
  if (!file.appends) ::lseek(STDOUT_FILENO, static_cast<off_t>(new_end), SEEK_SET);
  return new_end;
}

// rg-shim --run <tool> [--shell <pid>] -- <arguments>: runs the search
// itself, in the shell's place, and passes its output on as it comes, then
// the block. The shell's own process number tells whether our parent is a
// subshell of it, run for the search's part of the command line. A search
// that cannot be run so becomes the plain tool; so does a command that
// lists rather than searches, a search whose output another program
// captures, one whose standard output the caller had closed, and one that
// writes to a device that is no terminal (the null device, /dev/full).
CommandResult run_search(const std::vector<std::string>& args) {
  size_t dashes = 2;
  int shell = 0;
  if (args.size() > 4 && args[2] == "--shell") {
    const std::string& pid = args[3];
    if (std::from_chars(pid.data(), pid.data() + pid.size(), shell).ec != std::errc()) shell = 0;
    dashes = 4;
  }
  if (args.size() <= dashes || args[dashes] != "--") {
    return CommandFailure{support::Error("usage: quorvel-code rg-shim --run <tool> [--shell <pid>] -- <arguments>"),
                          kUsageStatus, CommandFailure::Shown::alone};
  }
  tool_runner::Tool tool;
  tool.path = args[1];
  // The tool's own name, as its messages name it.
  tool.argv.push_back(std::filesystem::path(tool.path).filename().string());
  tool.argv.insert(tool.argv.end(), args.begin() + static_cast<std::ptrdiff_t>(dashes) + 1, args.end());
  tool.env = {{"_QUORVEL_INSIDE_SHIM", "1"}};
  // What the caller set, which our start-up changed, the tool gets.
  const StartState& start = start_state();
  tool.pipe_signal_ignored = start.pipe_signal_ignored;
  for (int fd = 0; fd <= 2; ++fd) {
    if (start.closed[static_cast<size_t>(fd)]) tool.closed.push_back(fd);
  }
  tool.parent = start.parent;
  tool.parent_is_subshell = shell > 0 && start.parent != shell;
  const std::vector<std::string> tool_args(tool.argv.begin() + 1, tool.argv.end());
  if (start.closed[STDOUT_FILENO] || lists_rather_than_searches(tool.argv[0], tool_args) ||
      !prints_where_the_session_reads()) {
    tool_runner::replace_with(tool);
  }
  struct stat out {};
  if (::fstat(STDOUT_FILENO, &out) == 0 && S_ISCHR(out.st_mode) && ::isatty(STDOUT_FILENO) != 1) {
    tool_runner::replace_with(tool);
  }
  tool.terminal = ::isatty(STDOUT_FILENO) == 1;
  const std::string dir = fallback_dir();
  // A file the tool writes itself, so that its writes fail as they would
  // (a full disk, a size limit), and that is read back.
  OwnFile own;
  const bool file = !tool.terminal && open_own_output_file(own);
  tool.direct = file;
  uint64_t kept = 0;
  ShimOutput shown(dir, /*files_only=*/true,
                   file ? ShimOutput::Sink([&](std::string_view bytes, bool after_a_drop) {
                     if (after_a_drop && !files::write_all_at(own.write.fd, own.start + kept, bytes).ok()) {
                       return false;
                     }
                     kept += bytes.size();
                     return true;
                   })
                        : ShimOutput::Sink());
  const auto ended = tool_runner::run(tool, [&shown](std::string_view bytes) { return shown.feed(bytes); });
  if (!ended) tool_runner::replace_with(tool);
  // Our parent has gone, and with it whoever would read what follows.
  if (ended->orphaned) return 128 + SIGKILL;
  // Our own writes past a size limit fail rather than end us by a signal
  // the tool never had.
  ::signal(SIGXFSZ, SIG_IGN);
  const uint64_t output_ends = file ? read_back(own, shown, kept) : 0;
  if (!file) shown.end_output();
  if (!ended->exited) tool_runner::end_by_signal(ended->signal);
  if (!shown.print_block() && file) {
    // A block that does not fit leaves the file as the tool left it.
    (void)!::ftruncate(own.write.fd, static_cast<off_t>(output_ends));
    if (!own.appends) ::lseek(STDOUT_FILENO, static_cast<off_t>(output_ends), SEEK_SET);
  }
  return ended->code;
}

}  // namespace

CommandResult cmd_rg_shim(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "--run") return run_search(args);
  std::optional<std::string> cwd;
  int exit_code = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const bool has_value = i + 1 < args.size();
    if (args[i] == "--pattern") {
      // Taken and left unused: the lookup reads only the paths the search printed.
      if (has_value) ++i;
    } else if (args[i] == "--cwd") {
      if (has_value) cwd = args[++i];
    } else if (args[i] == "--exit-code") {
      exit_code = has_value ? parse_exit_code(args[++i]) : 0;
    }
  }
  // The search's output on standard input, as the shell functions of older
  // versions hand it over once the search has ended.
  const std::string dir = cwd ? *cwd : fallback_dir();
  ShimOutput shown(dir, /*files_only=*/false);
  try {
    stdio::read_stdin_pieces([&](std::string_view piece) { shown.feed(piece); });
  } catch (...) {
  }
  shown.end_output();
  shown.print_block();
  return exit_code;
}

CommandResult cmd_query(const std::vector<std::string>& args) {
  std::optional<std::string> file;
  std::optional<std::string> cwd;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--cwd") {
      // As the last argument it leaves the directory unset.
      cwd = i + 1 < args.size() ? std::optional<std::string>(args[++i]) : std::nullopt;
    } else if (args[i].starts_with("--cwd=")) {
      cwd = args[i].substr(6);
    } else if (file) {
      return CommandFailure{support::Error("unexpected arg: " + args[i])};
    } else {
      file = args[i];
    }
  }
  if (!file) {
    return CommandFailure{support::Error("usage: quorvel-code query <file> [--cwd <dir>]"), kUsageStatus,
                          CommandFailure::Shown::alone};
  }
  const std::string block = related_block::render(
      kg_lookup::sections_for({*file}, cwd ? *cwd : fallback_dir(), kg_lookup::LookupLimits::from_environment()));
  stdio::write_stdout(block.empty() ? block : "\n" + block);
  return 0;
}

}  // namespace cli
