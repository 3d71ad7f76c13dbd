/*
 * Turns the hook event an agent writes to stdin after a tool runs into a knowledge-graph lookup.
 * Claude events (Grep or Bash) and Codex events (Bash only) are parsed into a HookPayload, search
 * hits are pulled from the tool's output, and kg_lookup::look_up turns them into sections,
 * rendered as extra context. For Claude, lines showing the index files are first removed from the
 * tool response, and that pruned response is returned. ShimPathReader reads a search shim's output
 * in arbitrary chunks and collects the distinct paths that begin its lines, which rg_shim_related
 * then looks up.
 */
#include "hooks/agent_hooks.hpp"

#include <filesystem>
#include <unordered_set>

#include "hooks/agent_hooks_debug.hpp"
#include "hooks/agent_hooks_search.hpp"
#include "hooks/kg_lookup.hpp"
#include "hooks/related_block.hpp"
#include "support/text.hpp"

namespace agent_hooks {

using kg_lookup::GrepMatch;
using kg_lookup::SearchRequest;

namespace {

// No more paths of a search result are read than the lookup looks up.
constexpr size_t kMaxLookedUpPaths = kg_lookup::LookupLimits{}.max_candidates;

// The event as the hooks read it: text keys must be strings (null counts as
// absent); any key given twice makes the whole event unreadable.
struct HookPayload {
  std::optional<std::string> hook_event_name;
  std::optional<std::string> tool_name;
  std::optional<std::string> cwd;
  std::optional<std::string> session_id;
  json::Value tool_input = json::Value::object();
  // Absent or null inputs stay empty objects, so later is_object and find checks see an object.
  json::Value tool_response = json::Value::object();
};

std::optional<HookPayload> read_payload(std::string_view stdin_text) {
  // Blank input is rejected before parsing, so an empty stdin yields no event.
  if (text::is_blank(stdin_text)) return std::nullopt;
  auto doc = json::parse(stdin_text);
  if (!doc) return std::nullopt;
  auto reader = json::ObjectReader::open(*doc, doc->root, "struct HookPayload");
  if (!reader) return std::nullopt;
  HookPayload payload;
  for (auto [key, field] : {std::pair{"hook_event_name", &payload.hook_event_name},
                            {"tool_name", &payload.tool_name},
                            {"cwd", &payload.cwd},
                            {"session_id", &payload.session_id}}) {
    // An empty outer result from opt_string rejects the whole event, not only that key; the inner
    // optional, empty for an absent or null key, is what gets stored.
    auto value = reader->opt_string(key);
    if (!value) return std::nullopt;
    *field = std::move(*value);
  }
  for (auto [key, field] : {std::pair{"tool_input", &payload.tool_input}, {"tool_response", &payload.tool_response}}) {
    const auto it = doc->root.find(key);
    // Any non-null value is stored whatever its type, so tool_response may end up a string or
    // array; readers must check.
    if (it != doc->root.end() && !it->is_null()) *field = std::move(*it);
  }
  return payload;
}

// A member of an object that is a string; nothing for other values.
std::optional<std::string> string_member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  const auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The block of the sections, trimmed; nullopt when there is none.
std::optional<std::string> context_block(const std::vector<kg_lookup::Section>& sections) {
  const std::string rendered = related_block::render(sections);
  const std::string_view block = text::trim(rendered);
  if (block.empty()) return std::nullopt;
  return std::string(block);
}

std::optional<std::string> joined_context(const std::optional<std::string>& block,
                                          const std::optional<std::string>& marker) {
  // Block "A" and marker "M" give "A\n\nM"; with neither, the result is nullopt.
  if (block && marker) return *block + "\n\n" + *marker;
  if (marker) return marker;
  return block;
}

// The response with the lines that show our own index files taken out of its
// texts and its file names ("numFiles" follows); nullopt when none was there.
std::optional<json::Value> without_index_entries(const json::Value& tool_response, const std::string& cwd) {
  if (!tool_response.is_object()) return std::nullopt;
  json::Value kept = tool_response;
  bool dropped = false;
  for (const char* key : {"stdout", "stderr", "output", "content"}) {
    const auto it = kept.find(key);
    if (it == kept.end() || !it->is_string()) continue;
    // A string value is replaced only when without_index_lines returns a text. For a single file
    // name, any returned text means the whole name is dropped.
    if (auto text = without_index_lines(it->get_ref<const std::string&>(), cwd)) {
      *it = std::move(*text);
      dropped = true;
    }
  }
  if (const auto names = kept.find("filenames"); names != kept.end() && names->is_array()) {
    const size_t before = names->size();
    json::Value list = json::Value::array();
    for (const auto& name : *names) {
      if (!name.is_string() || !without_index_lines(name.get_ref<const std::string&>(), cwd)) list.push_back(name);
    }
    if (list.size() != before) {
      if (const auto count = kept.find("numFiles"); count != kept.end() && count->is_number_unsigned()) {
        const auto n = count->get<uint64_t>();
        *count = n >= before - list.size() ? n - (before - list.size()) : 0;
      }
      *names = std::move(list);
      dropped = true;
    }
  }
  if (!dropped) return std::nullopt;
  return kept;
}

// An empty hit list becomes nullopt, so the request carries no matches rather than an empty list.
std::optional<std::vector<GrepMatch>> present_if_any(std::vector<GrepMatch> hits) {
  if (hits.empty()) return std::nullopt;
  return hits;
}

}  // namespace

std::optional<std::string> tool_output_text(const json::Value& tool_response) {
  // "output" wins over "stdout"; a non-string "output" falls through to "stdout".
  if (auto output = string_member(tool_response, "output")) return output;
  return string_member(tool_response, "stdout");
}

std::optional<std::string> include_glob(const json::Value& tool_input) {
  if (auto glob = string_member(tool_input, "glob")) return glob;
  return string_member(tool_input, "include");
}

std::pair<std::optional<std::vector<GrepMatch>>, std::string> grep_tool_matches(const json::Value& tool_response,
                                                                                const json::Value& tool_input) {
  if (!tool_response.is_object()) return {std::nullopt, std::string()};
  std::vector<GrepMatch> hits;
  std::unordered_set<std::string> seen;
  // Hits are kept by first path seen, so a bare file name from "filenames" shadows later grep
  // lines for the same path.
  const auto add = [&](GrepMatch hit) {
    if (seen.insert(hit.path).second) hits.push_back(std::move(hit));
  };

  if (const auto it = tool_response.find("filenames"); it != tool_response.end() && it->is_array()) {
    for (const auto& name : *it) {
      if (name.is_string() && !name.get_ref<const std::string&>().empty()) add({name.get<std::string>(), {}, {}});
    }
  }
  // "content" is preferred over "output"; neither gives empty text.
  std::string text =
      string_member(tool_response, "content").value_or(string_member(tool_response, "output").value_or(""));
  std::optional<std::string> default_path = string_member(tool_input, "path");
  // A path without an extension is not used as the default path for parsed lines or as the
  // fallback hit.
  if (default_path && !has_extension(*default_path)) default_path.reset();

  GrepLineRules rules;
  rules.line_text_optional = true;
  rules.default_path = default_path;
  rules.max_paths = kMaxLookedUpPaths;
  for (GrepMatch& hit : parse_grep_lines(text, rules)) add(std::move(hit));
  // When nothing parsed, the searched path itself becomes the only hit.
  if (hits.empty() && default_path && !default_path->empty()) add({*default_path, {}, {}});
  if (text.empty() && !hits.empty()) {
    for (size_t i = 0; i < hits.size(); ++i) {
      if (i > 0) text += '\n';
      text += hits[i].path;
      if (hits[i].line_num) {
        text += ':' + std::to_string(*hits[i].line_num);
        if (hits[i].line_text) text += ':' + *hits[i].line_text;
      }
    }
  }
  return {present_if_any(std::move(hits)), std::move(text)};
}

std::optional<HookOutcome> claude_post_tool_use(std::string_view stdin_text, const std::string& fallback_cwd,
                                                const kg_lookup::LookupLimits& limits, const DebugSwitches& debug) {
  auto payload = read_payload(stdin_text);
  if (!payload || payload->hook_event_name != "PostToolUse") return std::nullopt;
  // The payload's cwd wins; the caller's fallback is used only when the event has none.
  const std::string cwd = payload->cwd ? *payload->cwd : fallback_cwd;
  if (payload->tool_name != "Grep" && payload->tool_name != "Bash") return std::nullopt;
  const std::string tool_name = *payload->tool_name;
  const json::Value& tool_input = payload->tool_input;
  const std::string command = string_member(tool_input, "command").value_or("");
  // Bash counts only for a search command whose output is not blank.
  if (tool_name == "Bash" && (!is_search_command(command) || text::is_blank(tool_output_text(payload->tool_response).value_or("")))) {
    return std::nullopt;
  }

  HookOutcome outcome;
  // Index entries are removed before the hits are parsed, so neither the lookup nor the returned
  // tool_response sees them.
  if (auto kept = without_index_entries(payload->tool_response, cwd)) {
    payload->tool_response = std::move(*kept);
    outcome.index_lines_dropped = true;
  }
  SearchRequest request;
  request.cwd = cwd;
  if (tool_name == "Bash") {
    request.text = tool_output_text(payload->tool_response).value_or("");
    request.matches =
        present_if_any(parse_grep_output(request.text, single_file_target(command), kMaxLookedUpPaths));
  } else {
    std::tie(request.matches, request.text) = grep_tool_matches(payload->tool_response, tool_input);
  }
  kg_lookup::LookupResult found = kg_lookup::look_up(request, limits);

  // For Claude, context and the debug record are produced only when the lookup applied; the test
  // marker is otherwise not added.
  if (found.metrics.kg_applied) {
    const std::optional<std::string> block = context_block(found.sections);
    const std::optional<std::string>& marker = debug.test_marker;
    outcome.additional_context = joined_context(block, marker);
    HookDebugRecord record;
    record.agent = "claude";
    record.session_id = payload->session_id;
    record.tool_name = tool_name;
    record.cwd = cwd;
    record.kg_applied = true;
    record.additional_context_len = outcome.additional_context ? outcome.additional_context->size() : 0;
    record.test_marker_injected = marker.has_value();
    record.raw_stdin = dump_stdin(stdin_text, debug);
    write_debug_record(record, debug);
  }
  outcome.original_text = std::move(request.text);
  outcome.tool_name = tool_name;
  outcome.metrics = std::move(found.metrics);
  outcome.session_id = std::move(payload->session_id);
  outcome.tool_response = std::move(payload->tool_response);
  return outcome;
}

std::optional<CodexHookOutcome> codex_post_tool_use(std::string_view stdin_text, const std::string& fallback_cwd,
                                                    const kg_lookup::LookupLimits& limits, const DebugSwitches& debug) {
  auto payload = read_payload(stdin_text);
  if (!payload || payload->hook_event_name != "PostToolUse" || payload->tool_name != "Bash") return std::nullopt;
  const std::string command = string_member(payload->tool_input, "command").value_or("");
  if (!is_search_command(command)) return std::nullopt;
  // Codex hands the shell tool's result over as the bare output text.
  std::string text = payload->tool_response.is_string() ? payload->tool_response.get<std::string>()
                                                         : tool_output_text(payload->tool_response).value_or("");
  if (text::is_blank(text)) return std::nullopt;
  const std::string cwd = payload->cwd ? *payload->cwd : fallback_cwd;

  auto hits = present_if_any(parse_grep_output(text, single_file_target(command), kMaxLookedUpPaths));
  const SearchRequest request{std::move(hits), std::move(text), cwd};
  kg_lookup::LookupResult found = kg_lookup::look_up(request, limits);

  // Unlike Claude, the marker is joined and a debug record written even when the lookup did not
  // apply.
  const std::optional<std::string> block =
      found.metrics.kg_applied ? context_block(found.sections) : std::nullopt;
  const std::optional<std::string>& marker = debug.test_marker;
  CodexHookOutcome outcome;
  outcome.additional_context = joined_context(block, marker);
  HookDebugRecord record;
  record.agent = "codex";
  record.session_id = payload->session_id;
  record.tool_name = "Bash";
  record.cwd = cwd;
  record.kg_applied = found.metrics.kg_applied;
  record.additional_context_len = outcome.additional_context ? outcome.additional_context->size() : 0;
  record.test_marker_injected = marker.has_value();
  record.raw_stdin = dump_stdin(stdin_text, debug);
  write_debug_record(record, debug);
  outcome.metrics = std::move(found.metrics);
  outcome.session_id = std::move(payload->session_id);
  return outcome;
}

ShimPathReader::ShimPathReader(std::string cwd, size_t max_paths, size_t max_path_bytes, bool files_only)
    : cwd_(std::move(cwd)), max_paths_(max_paths), max_path_bytes_(max_path_bytes), files_only_(files_only) {}

namespace {

// Where the first line break (\n or \r) of bytes is. Two scans of whole
// runs: a search's output passes through here at its full rate.
size_t first_line_break(std::string_view bytes) {
  // The carriage return is searched only before the first newline: "ab\r\ncd" gives 2, "ab\ncd\r"
  // gives 2 via the newline, and no break gives npos.
  const size_t newline = bytes.find('\n');
  const size_t carriage = bytes.substr(0, newline).find('\r');
  return carriage != std::string_view::npos ? carriage : newline;
}

}  // namespace

// Line by line: a line break is never inside a control sequence (it ends
// one), so the lines are found in the bytes as read, and only the start of
// each, up to its first ':' outside sequences, goes through the filter.
void ShimPathReader::feed(std::string_view bytes) {
  while (!bytes.empty() && !done()) {
    const size_t end = first_line_break(bytes);
    // After a colon or an overlong start, the rest of the line is skipped without going through
    // the filter.
    if (!after_colon_ && !too_long_) {
      plain_.feed(bytes.substr(0, end), [this](std::string_view plain) { return take_start(plain); });
    }
    // An unterminated last piece stays pending across calls; the next chunk or finish ends it.
    if (end == std::string_view::npos) return;
    plain_.line_ended();
    end_line();
    // For "\r\n" the \r is consumed here and the \n then ends an empty line, which end_line
    // discards as all digits.
    bytes.remove_prefix(end + 1);
  }
}

bool ShimPathReader::take_start(std::string_view plain) {
  const size_t colon = plain.find(':');
  const std::string_view part = plain.substr(0, colon);
  // The cap counts bytes across all pieces of one line; exceeding it drops the line at end_line.
  if (candidate_.size() + part.size() > max_path_bytes_) {
    too_long_ = true;
    candidate_.clear();
    return false;
  }
  candidate_.append(part);
  after_colon_ = colon != std::string_view::npos;
  // Returns whether more of the line's start is wanted: false once a colon is found.
  return !after_colon_;
}

void ShimPathReader::end_line() {
  const bool skipped = too_long_;
  after_colon_ = false;
  too_long_ = false;
  // The cheap tests first, on the bytes as read (they look at ASCII alone,
  // which decoding keeps): most lines of a long output are numbered ones.
  const std::string_view raw = candidate_;
  // Lines dropped cheaply: overlong, "Binary file" notices, "--" separators, indented lines and
  // lines of only digits, the empty line included.
  if (skipped || raw.starts_with("Binary file") || raw.starts_with("--") || raw.starts_with(' ') ||
      raw.find_first_not_of("0123456789") == std::string_view::npos) {
    candidate_.clear();
    return;
  }
  const std::string candidate = text::decode_lossy(candidate_);
  candidate_.clear();
  if (is_numbered_line(candidate, cwd_)) return;
  // done() is checked again since the limit may already be reached. Duplicates are refused before
  // the filesystem test, so each path is checked once.
  if (done() || !seen_.insert(candidate).second) return;
  if (files_only_) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(std::filesystem::path(cwd_) / candidate, ec)) {
      // Candidates that are not regular files below cwd are counted, not kept.
      ++not_files_;
      return;
    }
  }
  paths_.push_back(candidate);
}

std::vector<std::string> ShimPathReader::finish() {
  // The pending unterminated line is ended here. paths_ is moved out, so finish gives the paths
  // only once.
  if (!done()) end_line();
  return std::move(paths_);
}

std::vector<std::string> shim_paths(std::string_view output_text, const std::string& cwd) {
  ShimPathReader reader(cwd);
  reader.feed(output_text);
  return reader.finish();
}

RgShimOutcome rg_shim_related(std::vector<std::string> paths, const std::string& cwd,
                              const kg_lookup::LookupLimits& limits) {
  std::vector<GrepMatch> hits;
  for (auto& path : paths) hits.push_back({std::move(path), {}, {}});
  RgShimOutcome outcome;
  // With no paths, the default outcome is returned and no lookup is made.
  if (hits.empty()) return outcome;

  // The text is empty because the shim passes only paths, with no line numbers or line text.
  const SearchRequest request{std::move(hits), std::string(), cwd};
  kg_lookup::LookupResult found = kg_lookup::look_up(request, limits);
  outcome.metrics = std::move(found.metrics);
  if (!outcome.metrics.kg_applied) return outcome;
  // The block is kept untrimmed here, unlike context_block, and only when the lookup applied.
  outcome.related_block = related_block::render(found.sections);
  return outcome;
}

}  // namespace agent_hooks
