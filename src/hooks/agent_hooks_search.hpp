// Text functions over a shell command that an agent ran and what it printed:
// is it a grep/ripgrep search, which single file does it search, which hits
// (file, line number, line text) does its output show, and which of its
// lines come from our own index files.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "hooks/kg_lookup.hpp"

namespace agent_hooks {

// rg, ripgrep, grep, ag or ack at the start of the command (after blanks and
// at most one "time" or "sudo"), or as its first token.
bool is_search_command(std::string_view command);

// The one file a non-recursive search names as its last operand (grep then
// prints no file names), when it has a '/' or an extension.
std::optional<std::string> single_file_target(std::string_view command);

// How the lines of a search's output are read.
struct GrepLineRules {
  // The text before the first ':' of a line is a path (the shell shim's
  // reading); separator lines, binary-file notices, line numbers and lines
  // starting with a blank give none. Otherwise "path:line:text" lines, lines
  // of digits, ':' and text (of default_path) and bare paths without blanks
  // give hits.
  bool path_before_colon = false;
  bool strip_colour = false;        // colour codes removed first
  bool line_text_optional = false;  // "path:line" without ":text" counts too
  std::optional<std::string> default_path;
  size_t max_paths = SIZE_MAX;      // reading stops with this many paths
};

// The hits of a search's output under the rules, first hit per path, in
// line order. The one reader of search output lines.
std::vector<kg_lookup::GrepMatch> parse_grep_lines(std::string_view text, const GrepLineRules& rules);

// The hits of grep/rg output, first hit per path, at most max_paths of them;
// colour codes are removed. Lines of digits, ':' and text belong to
// default_path when given.
std::vector<kg_lookup::GrepMatch> parse_grep_output(std::string_view text,
                                                    const std::optional<std::string>& default_path,
                                                    size_t max_paths = SIZE_MAX);

// The output without the lines that show a file inside a repository's index
// directory (".git/quorvel-code/"), which grep -r descends into: match,
// context, count and file-name lines and the binary-file notices of grep and
// rg, and under rg's headings the heading with its lines (numbered or not,
// however long) and one blank line beside them; a separator "--" of context
// groups goes with the group after it. A line counts when it starts with a path
// (relative to cwd) to an existing index directory. nullopt when no line is
// dropped.
std::optional<std::string> without_index_lines(std::string_view output, const std::string& cwd);

// Terminal control sequences taken out of output that arrives in pieces, as
// a terminal would take them: CSI (ESC '[', parameters, a final byte), OSC
// (ESC ']' to BEL or ESC '\\', as hyperlinks are written) and two-byte
// escapes. A line break ends any sequence and is kept.
class ControlSequenceFilter {
 public:
  // Hands each run of the bytes outside sequences to `keep`. A `keep` that
  // returns bool stops the feed by returning false; what is left of the
  // line is then the caller's to pass over (see line_ended).
  template <class Keep>
  void feed(std::string_view bytes, const Keep& keep) {
    const auto kept = [&keep](std::string_view run) {
      if constexpr (std::is_same_v<decltype(keep(run)), bool>) {
        return keep(run);
      } else {
        keep(run);
        return true;
      }
    };
    size_t at = 0;
    while (at < bytes.size()) {
      if (state_ == State::text) {
        const size_t escape = bytes.find('\x1b', at);
        if (escape != at && !kept(bytes.substr(at, escape - at))) return;
        if (escape == std::string_view::npos) return;
        state_ = State::escape;
        at = escape + 1;
        continue;
      }
      const char c = bytes[at];
      if (c == '\n' || c == '\r') {
        state_ = State::text;
        continue;
      }
      step(c);
      ++at;
    }
  }

  // A line break passed over by the caller: it ends any sequence.
  void line_ended() { state_ = State::text; }

 private:
  void step(char c);

  enum class State { text, escape, csi, osc, osc_escape };
  State state_ = State::text;
};

// A whole line without its control sequences.
std::string without_control_sequences(std::string_view line);

// Whether a line of search output (control sequences removed) is one of the
// numbered lines under a file's heading, as rg prints at a terminal: "N:" a
// match, "N-" context, "--" between context groups. A line "N-…" whose text
// before any ':' names an existing file, relative to cwd, is that file's.
bool is_numbered_line(std::string_view line, const std::string& cwd);

// without_index_lines over output that arrives in pieces: each line goes on
// to `out` (or is dropped) as soon as its start decides it, so no more than
// max_head bytes of a line are ever held; a blank line and a separator "--"
// wait for the line after them. Whole lines that cannot show an index file go on together, as
// one run of the bytes fed.
class IndexLineFilter {
 public:
  IndexLineFilter(std::string cwd, std::function<void(std::string_view)> out, size_t max_head = 2 * PATH_MAX + 64);
  void feed(std::string_view bytes);
  // Passes on a last line without a line break.
  void finish();
  bool dropped() const { return dropped_; }

 private:
  bool shows_index_file(std::string_view line);
  bool in_group(std::string_view line) const;
  size_t passing_run(std::string_view bytes) const;
  void decide_head();
  void pass_held_blank();
  void pass_held_separator();

  enum class State { Head, Pass, Drop };
  std::string cwd_;
  std::function<void(std::string_view)> out_;
  size_t max_head_;
  State state_ = State::Head;
  std::string head_;
  bool dropped_ = false;
  std::string held_blank_;
  // A line "--" between groups of context lines, held for the line after it.
  std::string held_separator_;
  bool passed_any_ = false;
  // Under the heading of an index file that was dropped: its numbered lines
  // go too, and one blank line, the one before it when there was one.
  bool in_dropped_group_ = false;
  bool group_took_blank_ = false;
  std::unordered_map<std::string, bool> is_index_dir_;
};

// A printed line number: digits beyond 32 bits, or not ASCII, give 0.
uint32_t line_number(std::string_view digits);

// Whether a path ends in a dot and word characters, like an extension.
bool has_extension(std::string_view path);

}  // namespace agent_hooks
