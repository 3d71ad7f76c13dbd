#include "cli/hook_commands.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <span>
#include <chrono>
#include <filesystem>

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
  // With files_only, only the lines that name existing files count: the
  // tool's own messages may come among its output (at a terminal).
  ShimOutput(const std::string& dir, bool files_only)
      : dir_(dir),
        paths_(dir, agent_hooks::ShimPathReader::kMaxPaths, agent_hooks::ShimPathReader::kMaxPathBytes, files_only),
        shown_(dir, [this](std::string_view bytes) { keep(bytes); }) {}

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

  // Then the block, when the index knows the files shown.
  void print_block() {
    if (!open_) return;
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
        stdio::write_stdout(tail);
      }
    } catch (...) {
    }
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
      open_ = files::write_all(STDOUT_FILENO, bytes).ok();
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

// The start of a file of /proc (they are small), empty when it cannot be read.
std::string proc_text(int pid, const char* name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.fd < 0) return {};
  std::string text(4096, '\0');
  const ssize_t n = ::read(fd.fd, text.data(), text.size());
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

bool is_a_shell(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kShells = {"bash", "sh",   "dash", "zsh", "ksh",
                                                              "ksh93", "mksh", "ash",  "fish"};
  return std::find(kShells.begin(), kShells.end(), name) != kShells.end();
}

// A process's program name, and whether it runs a shell: by its name, or,
// for a script, by its interpreter, which the kernel puts first in its
// arguments (a login shell's with a leading '-').
std::pair<std::string, bool> program_of(int pid) {
  std::string name = proc_text(pid, "comm");
  if (name.ends_with('\n')) name.pop_back();
  if (is_a_shell(name)) return {name, true};
  std::string first = proc_text(pid, "cmdline");
  first = first.substr(0, first.find('\0'));
  if (first.starts_with('-')) first.erase(0, 1);
  return {name, is_a_shell(std::filesystem::path(first).filename().string())};
}

int parent_of(int pid) {
  const std::string stat = proc_text(pid, "stat");
  const size_t end = stat.rfind(") ");  // "pid (comm) state ppid …", comm may hold anything
  if (end == std::string::npos) return 0;
  int ppid = 0;
  char state = 0;
  if (std::sscanf(stat.c_str() + end + 2, "%c %d", &state, &ppid) != 2) return 0;
  return ppid;
}

// Whether the search's reader is a picker: the program that started the
// shells between it and us (or started us itself) is fzf, sk or peco, which
// run their commands with `$SHELL -c` and list each line they read.
bool read_by_a_picker(int parent) {
  static constexpr std::array<std::string_view, 3> kPickers = {"fzf", "sk", "peco"};
  int pid = parent;
  for (int step = 0; step < 64 && pid > 1; ++step) {
    const auto [name, shell] = program_of(pid);
    if (!shell) return std::find(kPickers.begin(), kPickers.end(), name) != kPickers.end();
    pid = parent_of(pid);
  }
  return false;
}

// rg-shim --run <tool> -- <arguments>: runs the search itself, in the
// shell's place, and passes its output on as it comes, then the block. A
// search that cannot be run so becomes the plain tool; so does a command
// that lists rather than searches, a search read by a picker, and one
// whose standard output the caller had closed.
CommandResult run_search(const std::vector<std::string>& args) {
  if (args.size() < 3 || args[2] != "--") {
    return CommandFailure{support::Error("usage: quorvel-code rg-shim --run <tool> -- <arguments>"), kUsageStatus,
                          CommandFailure::Shown::alone};
  }
  tool_runner::Tool tool;
  tool.path = args[1];
  // The tool's own name, as its messages name it.
  tool.argv.push_back(std::filesystem::path(tool.path).filename().string());
  tool.argv.insert(tool.argv.end(), args.begin() + 3, args.end());
  tool.env = {{"_QUORVEL_INSIDE_SHIM", "1"}};
  // What the caller set, which our start-up changed, the tool gets.
  const StartState& start = start_state();
  tool.pipe_signal_ignored = start.pipe_signal_ignored;
  for (int fd = 0; fd <= 2; ++fd) {
    if (start.closed[static_cast<size_t>(fd)]) tool.closed.push_back(fd);
  }
  tool.parent = start.parent;
  const std::vector<std::string> tool_args(args.begin() + 3, args.end());
  if (start.closed[STDOUT_FILENO] || lists_rather_than_searches(tool.argv[0], tool_args) ||
      read_by_a_picker(start.parent)) {
    tool_runner::replace_with(tool);
  }
  tool.terminal = ::isatty(STDOUT_FILENO) == 1;
  const std::string dir = fallback_dir();
  ShimOutput shown(dir, /*files_only=*/true);
  const auto ended = tool_runner::run(tool, [&shown](std::string_view bytes) { return shown.feed(bytes); });
  if (!ended) tool_runner::replace_with(tool);
  // Our parent has gone, and with it whoever would read what follows.
  if (ended->orphaned) return 128 + SIGKILL;
  shown.end_output();
  if (!ended->exited) tool_runner::end_by_signal(ended->signal);
  shown.print_block();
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
