/*
 * Turns the JSON document a tool integration sends after a search into a PostGrepRequest, and
 * writes hits and metrics back out as compact JSON. read_post_grep_request parses the text, opens
 * the root as an object and hands the "input" and "output" values to read_input and read_output.
 * read_output in turn reads each element of "matches" with read_match. Every reader returns the
 * first error it meets, so one bad field anywhere fails the whole request. The two append
 * functions only add to the caller's string, so several can be written one after another into it.
 */
#include "hooks/post_grep.hpp"

namespace post_grep {

using kg_lookup::GrepMatch;
using support::Result;

namespace {

// The records as the reader's messages name them, which post-grep prints.
constexpr const char* kRequestName = "struct PostGrepInput";
// Used as the expected kind in type errors, e.g. "expected struct PostGrepInputInput" when "input"
// is an array.
constexpr const char* kInputName = "struct PostGrepInputInput";
constexpr const char* kOutputName = "struct PostGrepInputOutput";

// Upper bound handed to opt_uint for "lineNum": 4294967295 is accepted, while 4294967296 and
// negatives are rejected as out of range for u32.
constexpr uint64_t kU32Max = 0xFFFFFFFFu;

// All three fields are read before "path" is checked, so a wrong-typed "lineNum" or "lineText" is
// reported ahead of a missing path.
Result<GrepMatch> read_match(const json::Document& doc, const json::Value& v) {
  auto r = json::ObjectReader::open(doc, v, "struct GrepMatch");
  if (!r) return std::move(r).error();
  auto path = r->opt_string("path");
  if (!path) return std::move(path).error();
  auto line_num = r->opt_uint("lineNum", kU32Max, "u32");
  if (!line_num) return std::move(line_num).error();
  auto line_text = r->opt_string("lineText");
  if (!line_text) return std::move(line_text).error();
  if (!*path) return r->missing("path");
  GrepMatch m;
  m.path = std::move(**path);
  // The cast cannot truncate because opt_uint has already held the value to kU32Max.
  if (*line_num) m.line_num = static_cast<uint32_t>(**line_num);
  m.line_text = std::move(*line_text);
  return m;
}

// A missing or null "input" gives an empty optional rather than an error; any object, even {},
// gives a SearchInput whose fields are each absent or a string.
Result<std::optional<SearchInput>> read_input(const json::Document& doc, const json::Value* v) {
  if (v == nullptr || v->is_null()) return std::optional<SearchInput>();
  auto r = json::ObjectReader::open(doc, *v, kInputName);
  if (!r) return std::move(r).error();
  SearchInput in;
  // Each key is paired with the field it fills, so the keys are read in this order and the first
  // wrong-typed one stops the loop.
  for (auto [key, field] : {std::pair{"path", &in.path}, {"pattern", &in.pattern}, {"include", &in.include}}) {
    auto s = r->opt_string(key);
    if (!s) return std::move(s).error();
    *field = std::move(*s);
  }
  return std::optional<SearchInput>(std::move(in));
}

Result<std::optional<SearchOutput>> read_output(const json::Document& doc, const json::Value* v) {
  if (v == nullptr || v->is_null()) return std::optional<SearchOutput>();
  auto r = json::ObjectReader::open(doc, *v, kOutputName);
  if (!r) return std::move(r).error();
  SearchOutput out;
  auto title = r->opt_string("title");
  if (!title) return std::move(title).error();
  out.title = std::move(*title);
  // Absent or null "matches" leaves the field unset, while [] gives an empty list, so callers can
  // tell the two apart.
  if (const json::Value* matches = r->find("matches"); matches != nullptr && !matches->is_null()) {
    if (!matches->is_array()) return r->type_error(*matches, "a sequence");
    std::vector<GrepMatch> list;
    // The first bad element aborts the whole output; no partial list is kept.
    for (const auto& item : *matches) {
      auto m = read_match(doc, item);
      if (!m) return std::move(m).error();
      list.push_back(std::move(*m));
    }
    out.matches = std::move(list);
  }
  auto text = r->opt_string("text");
  if (!text) return std::move(text).error();
  out.text = std::move(*text);
  if (const json::Value* metadata = r->find("metadata"); metadata != nullptr && !metadata->is_null()) {
    // Copied as it stands without looking inside, so any JSON kind is accepted.
    out.metadata = *metadata;
  }
  return std::optional<SearchOutput>(std::move(out));
}

}  // namespace

// Input is read before output, so when both are bad the error reported is the one in "input".
Result<PostGrepRequest> read_post_grep_request(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::move(doc).error();
  auto r = json::ObjectReader::open(*doc, doc->root, kRequestName);
  if (!r) return std::move(r).error();
  PostGrepRequest request;
  auto input = read_input(*doc, r->find("input"));
  if (!input) return std::move(input).error();
  request.input = std::move(*input);
  auto output = read_output(*doc, r->find("output"));
  if (!output) return std::move(output).error();
  request.output = std::move(*output);
  return request;
}

void append_grep_match(std::string& out, const GrepMatch& match) {
  out += "{\"path\":";
  json::append_string(out, match.path);
  // Presence, not value, decides: a lineNum of 0 or an empty lineText is still written.
  if (match.line_num) {
    out += ",\"lineNum\":";
    out += std::to_string(*match.line_num);
  }
  if (match.line_text) {
    out += ",\"lineText\":";
    json::append_string(out, *match.line_text);
  }
  out += '}';
}

void append_metrics(std::string& out, const kg_lookup::HookMetrics& metrics) {
  out += "{\"kg_applied\":";
  out += metrics.kg_applied ? "true" : "false";
  // The counts are written unconditionally in this fixed order, with no spaces between keys and
  // values.
  out += ",\"files_surfaced\":" + std::to_string(metrics.files_surfaced);
  out += ",\"relationship_callers\":" + std::to_string(metrics.relationship_callers);
  out += ",\"relationship_callees\":" + std::to_string(metrics.relationship_callees);
  out += ",\"relationship_imports\":" + std::to_string(metrics.relationship_imports);
  if (metrics.repo_language) {
    out += ",\"repo_language\":";
    json::append_string(out, *metrics.repo_language);
  }
  out += '}';
}

}  // namespace post_grep
