#include "hooks/agent_hooks_search.hpp"

#include <array>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>

#include "support/regex.hpp"
#include "support/text.hpp"

namespace agent_hooks {

namespace {

constexpr std::array<std::string_view, 5> kSearchTools = {"rg", "ripgrep", "grep", "ag", "ack"};

bool is_search_tool(std::string_view word) {
  for (auto tool : kSearchTools) {
    if (tool == word) return true;
  }
  return false;
}

bool all_ascii_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Whether the text names an existing regular file, relative to cwd.
bool names_file(std::string_view text, const std::string& cwd) {
  if (text.empty()) return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::path(cwd) / std::string(text), ec);
}

// The path of the index directory that a line of search output starts with,
// if it starts with one: that of the main work tree (".git/quorvel-code",
// "/repo/.git/quorvel-code") or of a linked worktree
// (".git/worktrees/<name>/quorvel-code"), the ".git" segment at the start or
// after a '/', with no ':' before it.
std::optional<std::string_view> leading_index_dir(std::string_view line) {
  constexpr std::string_view kGitDir = ".git/";
  constexpr std::string_view kWorktrees = "worktrees/";
  constexpr std::string_view kIndexDir = "quorvel-code/";
  for (std::string_view prefix : {"Binary file ", "grep: "}) {
    if (line.starts_with(prefix)) {
      line.remove_prefix(prefix.size());
      break;
    }
  }
  line = line.substr(0, line.find(':'));
  for (size_t at = line.find(kGitDir); at != std::string_view::npos; at = line.find(kGitDir, at + 1)) {
    if (at != 0 && line[at - 1] != '/') continue;
    size_t index_at = at + kGitDir.size();
    if (line.substr(index_at).starts_with(kWorktrees)) {
      const size_t name_end = line.find('/', index_at + kWorktrees.size());
      if (name_end == std::string_view::npos || name_end == index_at + kWorktrees.size()) continue;
      index_at = name_end + 1;
    }
    if (line.substr(index_at).starts_with(kIndexDir)) return line.substr(0, index_at + kIndexDir.size() - 1);
  }
  return std::nullopt;
}

}  // namespace

void ControlSequenceFilter::step(char c) {
  const auto byte = static_cast<unsigned char>(c);
  switch (state_) {
    case State::escape:
      state_ = c == '[' ? State::csi : c == ']' ? State::osc : State::text;
      break;
    case State::csi:
      if (byte >= 0x40 && byte <= 0x7E) state_ = State::text;  // the final byte
      break;
    case State::osc:
      if (c == '\a') state_ = State::text;
      if (c == '\x1b') state_ = State::osc_escape;
      break;
    case State::osc_escape:
      state_ = c == '\\' ? State::text : State::osc;
      break;
    case State::text:
      break;
  }
}

std::string without_control_sequences(std::string_view line) {
  if (line.find('\x1b') == std::string_view::npos) return std::string(line);
  std::string out;
  out.reserve(line.size());
  ControlSequenceFilter filter;
  filter.feed(line, [&out](std::string_view kept) { out.append(kept); });
  return out;
}

bool is_numbered_line(std::string_view line, const std::string& cwd) {
  if (line == "--") return true;
  const size_t digits = line.find_first_not_of("0123456789");
  if (digits == 0 || digits == std::string_view::npos) return false;
  if (line[digits] == ':') return true;
  return line[digits] == '-' && !names_file(line.substr(0, line.find(':')), cwd);
}

std::optional<std::string> without_index_lines(std::string_view output, const std::string& cwd) {
  std::string kept;
  IndexLineFilter filter(cwd, [&kept](std::string_view bytes) { kept.append(bytes); });
  filter.feed(output);
  filter.finish();
  if (!filter.dropped()) return std::nullopt;
  return kept;
}

IndexLineFilter::IndexLineFilter(std::string cwd, std::function<void(std::string_view)> out, size_t max_head)
    : cwd_(std::move(cwd)), out_(std::move(out)), max_head_(max_head) {}

bool IndexLineFilter::shows_index_file(std::string_view line) {
  const auto dir = leading_index_dir(line);
  if (!dir) return false;
  if (const auto it = is_index_dir_.find(std::string(*dir)); it != is_index_dir_.end()) return it->second;
  std::error_code ec;
  const bool is_dir = std::filesystem::is_directory(std::filesystem::path(cwd_) / *dir, ec);
  constexpr size_t kMaxRemembered = 1024;  // hostile output makes no more
  if (is_index_dir_.size() < kMaxRemembered) is_index_dir_.emplace(std::string(*dir), is_dir);
  return is_dir;
}

// Decides the held start of a line (with its line break, when it came).
void IndexLineFilter::decide_head() {
  const bool whole = head_.ends_with('\n');
  std::string_view raw = head_;
  if (whole) raw.remove_suffix(1);
  std::string stripped;
  std::string_view line = raw;
  if (raw.find('\x1b') != std::string_view::npos) {
    stripped = without_control_sequences(raw);
    line = stripped;
  }
  const auto drop = [this] {
    dropped_ = true;
    state_ = State::Drop;
    head_.clear();
  };
  if (in_dropped_group_) {
    in_dropped_group_ = in_group(line);
    if (in_dropped_group_) return drop();
    if (whole && line.empty() && !group_took_blank_) return drop();
  }
  if (whole && line.empty()) {
    pass_held_blank();
    held_blank_.swap(head_);
    state_ = State::Pass;
    return;
  }
  // A separator between groups of context lines waits for the group after
  // it: it goes with that group, and when it would open the output.
  if (whole && line == "--") {
    pass_held_blank();
    pass_held_separator();
    held_separator_.swap(head_);
    state_ = State::Pass;
    return;
  }
  if (shows_index_file(line)) {
    // rg's heading: the file's name on a line of its own.
    if (whole && names_file(line, cwd_)) {
      in_dropped_group_ = true;
      group_took_blank_ = !held_blank_.empty();
      held_blank_.clear();
    }
    held_separator_.clear();
    pass_held_blank();
    return drop();
  }
  pass_held_blank();
  pass_held_separator();
  if (!head_.empty()) {
    out_(head_);
    passed_any_ = true;
  }
  state_ = State::Pass;
  head_.clear();
}

// Whether a line (or the start of one) under an index file's heading is
// that file's: a numbered line or a separator, decided by its start however
// long the line; and with line numbers turned off (rg -N), every line up to
// the blank one that ends the group, but for a line that names another
// file (a list of files, rg -l, has no blank lines) and the tool's own
// messages.
bool IndexLineFilter::in_group(std::string_view line) const {
  if (line.empty()) return false;
  if (is_numbered_line(line, cwd_)) return true;
  if (line.starts_with("rg: ") || line.starts_with("grep: ")) return false;
  return !names_file(line, cwd_) && !names_file(line.substr(0, line.find(':')), cwd_);
}

void IndexLineFilter::pass_held_blank() {
  if (held_blank_.empty()) return;
  out_(held_blank_);
  held_blank_.clear();
}

void IndexLineFilter::pass_held_separator() {
  if (held_separator_.empty()) return;
  if (passed_any_) out_(held_separator_);
  held_separator_.clear();
}

// The whole lines at the start of bytes that pass as they are: none names
// a path under a ".git/" directory (a path is written whole, its colours
// around it), and the last is not blank (a blank line waits for the line
// after it).
size_t IndexLineFilter::passing_run(std::string_view bytes) const {
  if (state_ != State::Head || !head_.empty() || in_dropped_group_ || !held_separator_.empty()) return 0;
  const size_t git = bytes.find(".git/");
  const size_t limit = git == std::string_view::npos ? bytes.size() : bytes.rfind('\n', git) + 1;
  if (limit == 0) return 0;
  size_t end = bytes.rfind('\n', limit - 1);
  if (end == std::string_view::npos) return 0;
  ++end;
  // A separator that would open the output waits for what follows it.
  if (!passed_any_ && without_control_sequences(bytes.substr(0, bytes.find('\n'))) == "--") return 0;
  const size_t last = end >= 2 ? bytes.rfind('\n', end - 2) : std::string_view::npos;
  const size_t last_start = last == std::string_view::npos ? 0 : last + 1;
  const std::string last_line = without_control_sequences(bytes.substr(last_start, end - 1 - last_start));
  if (last_line.empty() || last_line == "--") return last_start;
  return end;
}

void IndexLineFilter::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    if (const size_t run = passing_run(bytes); run > 0) {
      pass_held_blank();
      out_(bytes.substr(0, run));
      passed_any_ = true;
      bytes.remove_prefix(run);
      continue;
    }
    const size_t newline = bytes.find('\n');
    const size_t end = newline == std::string_view::npos ? bytes.size() : newline + 1;
    const std::string_view part = bytes.substr(0, end);
    if (state_ == State::Head) {
      head_.append(part);
      if (newline != std::string_view::npos || head_.size() > max_head_) decide_head();
    } else if (state_ == State::Pass) {
      out_(part);
    }
    if (newline != std::string_view::npos) state_ = State::Head;
    bytes.remove_prefix(end);
  }
}

void IndexLineFilter::finish() {
  if (state_ == State::Head && !head_.empty()) decide_head();
  pass_held_blank();
  pass_held_separator();
  state_ = State::Head;
}

uint32_t line_number(std::string_view digits) {
  if (!all_ascii_digits(digits)) return 0;
  uint64_t n = 0;
  for (char c : digits) {
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > 0xFFFFFFFFu) return 0;
  }
  return static_cast<uint32_t>(n);
}

bool has_extension(std::string_view path) {
  static const regex::Regex extension = regex::Regex::fixed(R"(\.\w+$)", "extension pattern");
  return extension.is_match(path);
}

bool is_search_command(std::string_view command) {
  static const regex::Regex start =
      regex::Regex::fixed(R"(^\s*(?:time\s+|sudo\s+)?(?:rg|ripgrep|grep|ag|ack)\b)", "search command pattern");
  if (start.is_match(command)) return true;
  // The first token, split at white space and at '&', ';' and '|'.
  const std::string_view s = text::trim(command);
  size_t pos = 0;
  size_t token_start = std::string_view::npos;
  while (pos < s.size()) {
    const size_t here = pos;
    const char32_t cp = text::next_code_point(s, pos);
    const bool separator = text::is_white_space(cp) || cp == '&' || cp == ';' || cp == '|';
    if (separator) {
      if (token_start != std::string_view::npos) return is_search_tool(s.substr(token_start, here - token_start));
    } else if (token_start == std::string_view::npos) {
      token_start = here;
    }
  }
  return token_start != std::string_view::npos && is_search_tool(s.substr(token_start));
}

std::optional<std::string> single_file_target(std::string_view command) {
  const size_t cut = command.find_first_of("|><;&");
  const std::vector<std::string_view> tokens = text::split_white_space(command.substr(0, cut));
  size_t i = 0;
  while (i < tokens.size() && !is_search_tool(tokens[i])) ++i;
  if (i == tokens.size()) return std::nullopt;
  std::vector<std::string_view> operands;
  for (++i; i < tokens.size(); ++i) {
    std::string_view t = tokens[i];
    if (t.starts_with('-')) {
      if (t == "--recursive") return std::nullopt;
      if (t.starts_with("--") || t == "-") continue;
      if (t.substr(1).find_first_of("rR") != std::string_view::npos) return std::nullopt;
      continue;
    }
    if (t.size() >= 2 && ((t.front() == '"' && t.back() == '"') || (t.front() == '\'' && t.back() == '\''))) {
      t = t.substr(1, t.size() - 2);
    }
    operands.push_back(t);
  }
  if (operands.size() < 2) return std::nullopt;
  const std::string_view last = operands.back();
  if (last.find('/') != std::string_view::npos || has_extension(last)) return std::string(last);
  return std::nullopt;
}

std::vector<kg_lookup::GrepMatch> parse_grep_lines(std::string_view text, const GrepLineRules& rules) {
  static const regex::Regex with_text = regex::Regex::fixed(R"(^([^:]+?):(\d+):(.*)$)", "grep line pattern");
  static const regex::Regex text_optional =
      regex::Regex::fixed(R"(^([^:]+?):(\d+)(?::(.*))?$)", "grep line pattern");
  static const regex::Regex numbered = regex::Regex::fixed(R"(^(\d+):(.*)$)", "grep line pattern");
  const regex::Regex& with_path = rules.line_text_optional ? text_optional : with_text;
  std::vector<kg_lookup::GrepMatch> hits;
  std::unordered_set<std::string> seen;
  const auto add = [&](std::string path, std::optional<uint32_t> line, std::optional<std::string> line_text) {
    if (!seen.insert(path).second) return;
    hits.push_back({std::move(path), line, std::move(line_text)});
  };
  for (const auto piece : text::split_lines(text)) {
    if (hits.size() >= rules.max_paths) break;
    if (rules.path_before_colon) {
      if (piece.empty() || piece.starts_with("Binary file") || piece.starts_with("--")) continue;
      const std::string_view candidate = piece.substr(0, piece.find(':'));
      if (candidate.empty() || candidate.starts_with(' ') || all_ascii_digits(candidate)) continue;
      add(std::string(candidate), std::nullopt, std::nullopt);
      continue;
    }
    const std::string_view trimmed = text::trim_end(piece);
    if (trimmed.empty()) continue;
    const std::string line = rules.strip_colour ? without_control_sequences(trimmed) : std::string(trimmed);
    if (auto c = with_path.captures(line); c && !all_ascii_digits(c->str(1))) {
      add(std::string(c->str(1)), line_number(c->str(2)),
          c->has(3) ? std::optional<std::string>(std::string(c->str(3))) : std::nullopt);
    } else if (auto d = rules.default_path ? numbered.captures(line) : std::nullopt) {
      add(*rules.default_path, line_number(d->str(1)), std::string(d->str(2)));
    } else if (line.find(' ') == std::string::npos && line.find_first_of("./") != std::string::npos) {
      add(line, std::nullopt, std::nullopt);
    }
  }
  return hits;
}

std::vector<kg_lookup::GrepMatch> parse_grep_output(std::string_view text,
                                                    const std::optional<std::string>& default_path,
                                                    size_t max_paths) {
  GrepLineRules rules;
  rules.max_paths = max_paths;
  rules.strip_colour = true;
  rules.default_path = default_path;
  return parse_grep_lines(text, rules);
}

}  // namespace agent_hooks
