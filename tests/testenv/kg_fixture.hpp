// Repositories with a hand-written index, the printing of search hits and the
// lookup's text forms,
// for the tests of the related-file lookup and the hook commands.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "hooks/kg_lookup.hpp"
#include "hooks/related_block.hpp"
#include "support/json.hpp"
#include "testenv/test_env.hpp"

namespace kg_lookup {
// How test failures show a hit.
inline void PrintTo(const GrepMatch& m, std::ostream* os) {
  *os << "{" << m.path << ", " << (m.line_num ? std::to_string(*m.line_num) : "-") << ", "
      << (m.line_text ? "\"" + *m.line_text + "\"" : "-") << "}";
}

// query's text for files of the repository at dir, under the default
// limits: "\n" and the block, or "" without one.
inline std::string query_text(const std::vector<std::string>& files, const std::string& dir) {
  const std::string block = related_block::render(sections_for(files, dir, LookupLimits{}));
  return block.empty() ? block : "\n" + block;
}
inline std::string query_file(const std::string& file, const std::string& dir) { return query_text({file}, dir); }

// Items of an entry's lists.
inline Relation symbol_item(std::string name, std::string file, std::optional<double> confidence) {
  Relation r;
  r.is_object = true;
  r.symbol = std::move(name);
  r.file = std::move(file);
  r.confidence = confidence;
  return r;
}
inline Relation file_item(std::string file, std::optional<std::string> rel = std::nullopt,
                          std::optional<double> confidence = std::nullopt) {
  Relation r;
  r.is_object = true;
  r.file = std::move(file);
  r.rel = std::move(rel);
  r.confidence = confidence;
  return r;
}

// The rendered lines of a detailed section after its header.
inline std::vector<std::string> lines_after_header(const Section& section) {
  const std::string text = related_block::render_section(section);
  std::vector<std::string> lines;
  for (size_t at = text.find('\n'); at != std::string::npos;) {
    const size_t end = text.find('\n', at + 1);
    lines.push_back(text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1));
    at = end;
  }
  return lines;
}

// What a section of the entry shows in each form, under the default limits,
// as the reader's tests compare them: the detailed form's lines after the
// header, and the one-line form.
struct DetailedLines {
  std::vector<std::string> lines;
};
inline DetailedLines detailed_lines(FileEntry entry) {
  entry.detailed = true;
  const auto section = section_of("", entry, LookupLimits{});
  return {section ? lines_after_header(*section) : std::vector<std::string>{}};
}
inline std::pair<std::string, std::vector<std::string>> file_level_fallback_line(std::string_view file,
                                                                                 FileEntry entry) {
  entry.detailed = false;
  const auto section = section_of(file, entry, LookupLimits{});
  if (!section) return {};
  return {related_block::render_section(*section), section->related_files};
}
}  // namespace kg_lookup

namespace testenv {

// Where the lookup reads a repository's index.
inline fs::path kg_json_path(const fs::path& repo) { return repo / ".git" / "quorvel-code" / "kg.json"; }

// A git repository at dir (files already there are committed) whose index
// holds kg_json.
inline void make_indexed_repo(const fs::path& dir, const std::string& kg_json) {
  init_repo(dir);
  write_file(kg_json_path(dir), kg_json);
}

// One way to reach the lookup, as an agent or the shell does: the command's
// arguments and its standard input.
struct LookupRoad {
  std::string name;
  std::vector<std::string> args;
  std::optional<std::string> input;
};

// Every lookup road, each handed one search hit in file (line 1, text) made
// in dir: query, rg-shim, post-grep, Claude Code's Grep and Bash tools and
// Codex's Bash tool.
inline std::vector<LookupRoad> lookup_roads(const fs::path& dir, const std::string& file, const std::string& text) {
  const std::string hit = file + ":1:" + text;
  std::string cwd, hit_json, file_json;
  json::append_string(cwd, dir.string());
  json::append_string(hit_json, hit);
  json::append_string(file_json, file);
  const std::string event = R"({"hook_event_name":"PostToolUse","cwd":)" + cwd;
  return {
      {"query", {"query", file}, std::nullopt},
      {"rg-shim", {"rg-shim", "--cwd", dir.string()}, hit + "\n"},
      {"post-grep", {"post-grep"}, R"({"input":{},"output":{"matches":[{"path":)" + file_json + R"(,"lineNum":1}]}})"},
      {"claude-hook Grep",
       {"claude-hook"},
       event + R"(,"tool_name":"Grep","tool_response":{"filenames":[)" + file_json + "]}}"},
      {"claude-hook Bash",
       {"claude-hook"},
       event + R"(,"tool_name":"Bash","tool_input":{"command":"rg -n x"},"tool_response":{"stdout":)" + hit_json +
           "}}"},
      {"codex-hook Bash",
       {"codex-hook"},
       event + R"(,"tool_name":"Bash","tool_input":{"command":"rg -n x"},"tool_response":{"output":)" + hit_json +
           "}}"},
  };
}

}  // namespace testenv
