#include "query/query_tools.hpp"

#include <algorithm>

#include "hooks/kg_lookup.hpp"
#include "hooks/related_block.hpp"
#include "query/engine.hpp"

namespace query {

namespace {

constexpr uint32_t kDefaultDepth = 3;
constexpr uint32_t kMaxDepth = 10;

// ---- Schemas -------------------------------------------------------------

Json str() { return {{"type", "string"}}; }
Json integer() { return {{"type", "integer"}}; }
Json strings() { return {{"type", "array"}, {"items", str()}}; }
Json nullable_str() { return {{"type", {"string", "null"}}}; }
Json object(Json properties, std::vector<std::string> required) {
  return {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}
Json symbol_ref() {
  return object({{"id", str()}, {"kind", str()}, {"file", str()}, {"line", integer()}, {"confidence", {{"type", "number"}}}},
                {"id", "file", "line"});
}
Json reached_item() {
  return object({{"id", str()},
                 {"kind", str()},
                 {"file", str()},
                 {"line", integer()},
                 {"depth", integer()},
                 {"via", str()},
                 {"relation", str()},
                 {"confidence", {{"type", "number"}}}},
                {"id", "kind", "file", "line", "depth", "via"});
}
Json index_schema() {
  return object({{"commit", nullable_str()}, {"stale", {{"type", "boolean"}}}}, {"commit", "stale"});
}
Json limit_arg() {
  return {{"type", "integer"},
          {"minimum", 1},
          {"description", "the most items of each list (default: as many as fit in about 8 KB, nearest first)"}};
}
Json counts_schema() {
  return {{"type", "array"},
          {"items", object({{"depth", integer()}, {"symbols", integer()}, {"files", integer()}}, {"depth", "symbols", "files"})}};
}
Json left_out_schema() {
  return {{"type", "object"},
          {"description", "how many items each list left out (ask again with a larger limit)"}};
}

std::vector<ToolSpec> make_specs() {
  std::vector<ToolSpec> specs;
  specs.push_back(
      {"context", "Symbol context",
       "Who calls this function or class, what it calls, its bases and subclasses, which test files cover its "
       "file, its community and execution flows, its signature and docstring. Name the symbol by graph id "
       "(pkg/b.py:Order.total), by name (total, Order.total) or by file:line.",
       object({{"symbol", {{"type", "string"}, {"description", "graph id, name, or file:line"}}}, {"limit", limit_arg()}},
              {"symbol"}),
       object({{"symbol", object({{"id", str()},
                                  {"kind", str()},
                                  {"file", str()},
                                  {"start_line", integer()},
                                  {"end_line", integer()},
                                  {"signature", str()},
                                  {"doc", nullable_str()}},
                                 {"id", "kind", "file", "start_line", "end_line", "signature", "doc"})},
               {"callers", {{"type", "array"}, {"items", symbol_ref()}}},
               {"callees", {{"type", "array"}, {"items", symbol_ref()}}},
               {"bases", {{"type", "array"}, {"items", symbol_ref()}}},
               {"subclasses", {{"type", "array"}, {"items", symbol_ref()}}},
               {"tests", strings()},
               {"community", nullable_str()},
               {"flows", strings()},
               {"left_out", left_out_schema()},
               {"index", index_schema()}},
              {"symbol", "callers", "callees", "bases", "subclasses", "tests", "community", "flows", "index"})});
  specs.push_back(
      {"impact", "Impact of a change",
       "What breaks if this symbol or file changes: everything that reaches it (direction up, the default: "
       "callers, subclasses, importers) or that it reaches (down), grouped by depth (default 3, at most 10), "
       "with the test files to run and the execution flows touched.",
       object({{"target", {{"type", "string"}, {"description", "graph id, name, file:line, or a file path"}}},
               {"direction", {{"type", "string"}, {"enum", {"up", "down"}}}},
               {"depth", {{"type", "integer"}, {"minimum", 1}, {"maximum", kMaxDepth}}},
               {"limit", limit_arg()}},
              {"target"}),
       object({{"target", str()},
               {"direction", {{"type", "string"}, {"enum", {"up", "down"}}}},
               {"depth", integer()},
               {"reached", {{"type", "array"}, {"items", reached_item()}}},
               {"tests", strings()},
               {"flows", strings()},
               {"summary", str()},
               {"counts", counts_schema()},
               {"left_out", left_out_schema()},
               {"index", index_schema()}},
              {"target", "direction", "depth", "reached", "tests", "flows", "summary", "index"})});
  specs.push_back(
      {"changes", "Impact of the working tree's changes",
       "Which tests cover what I have changed: the working tree's changes (staged and unstaged against HEAD, "
       "only staged, or against a base ref) mapped to the functions and classes added, modified and deleted, "
       "what reaches them up to depth 2, the test files to run, and the changed files the index has not seen.",
       object({{"staged", {{"type", "boolean"}, {"description", "only the staged changes"}}},
               {"base", {{"type", "string"}, {"description", "compare the working tree with this ref instead of HEAD"}}},
               {"limit", limit_arg()}},
              {}),
       object({{"base", str()},
               {"staged", {{"type", "boolean"}}},
               {"changed", {{"type", "array"},
                            {"items", object({{"id", str()},
                                              {"file", str()},
                                              {"change", {{"type", "string"}, {"enum", {"added", "modified", "deleted"}}}},
                                              {"line", integer()}},
                                             {"id", "file", "change"})}}},
               {"reached", {{"type", "array"}, {"items", reached_item()}}},
               {"tests", strings()},
               {"flows", strings()},
               {"summary", str()},
               {"counts", counts_schema()},
               {"not_indexed", strings()},
               {"left_out", left_out_schema()},
               {"index", index_schema()}},
              {"base", "changed", "reached", "tests", "not_indexed", "index"})});
  Json relation = object({{"symbol", str()}, {"file", str()}, {"rel", str()}, {"confidence", {{"type", "number"}}}}, {});
  Json relations = {{"type", "array"}, {"items", relation}};
  specs.push_back(
      {"related", "Related files",
       "Which files are related to these files in the dependency graph: their callers and callees, imports and "
       "importers, community and execution flows, as shown after a search.",
       object({{"paths", {{"type", "array"}, {"items", str()}, {"minItems", 1},
                          {"description", "files, relative to the repository root or absolute"}}}},
              {"paths"}),
       object({{"files", {{"type", "array"},
                          {"items", object({{"file", str()},
                                            {"community", nullable_str()},
                                            {"callers", relations},
                                            {"callees", relations},
                                            {"imports", relations},
                                            {"imported_by", relations},
                                            {"flows", {{"type", "array"},
                                                       {"items", object({{"name", str()}, {"step", integer()}, {"total_steps", integer()}},
                                                                        {"name"})}}},
                                            {"related_files", strings()}},
                                           {"file", "related_files"})}}}},
              {"files"})});
  specs.push_back(
      {"find_symbol", "Find symbols",
       "Which functions and classes have this name or a name starting with it, with their graph ids, files and "
       "lines (to name one exactly to the other tools).",
       object({{"query", {{"type", "string"}, {"description", "a name, a dotted name, or the start of one"}}}, {"limit", limit_arg()}},
              {"query"}),
       object({{"query", str()},
               {"matches", {{"type", "array"},
                            {"items", object({{"id", str()},
                                              {"kind", str()},
                                              {"file", str()},
                                              {"line", integer()},
                                              {"end_line", integer()},
                                              {"match", {{"type", "string"}, {"enum", {"name", "prefix"}}}}},
                                             {"id", "kind", "file", "line"})}}},
               {"left_out", integer()},
               {"index", index_schema()}},
              {"query", "matches", "index"})});
  return specs;
}

// ---- Text -------------------------------------------------------------------

std::string pad(std::string s, size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

std::string s_of(const Json& v) { return v.is_string() ? v.get<std::string>() : v.is_null() ? "" : v.dump(); }

std::string index_line(const Json& index) {
  std::string commit = index.contains("commit") && index["commit"].is_string() ? index["commit"].get<std::string>() : "";
  std::string line = "index: " + (commit.empty() ? std::string("no commit") : "commit " + commit.substr(0, 12));
  const auto stale = index.find("stale");
  if (stale != index.end() && stale->is_boolean() && stale->get<bool>()) line += " (files have changed since: run `quorvel-code build` or commit to refresh)";
  return line + "\n";
}

// Items aligned in two columns: id and file:line.
std::string symbol_lines(const Json& items, std::string_view indent, const Json* left = nullptr) {
  size_t width = 0;
  for (const auto& i : items) width = std::max(width, s_of(i["id"]).size());
  std::string out;
  for (const auto& i : items) {
    out += std::string(indent) + pad(s_of(i["id"]), width) + "  " + s_of(i["file"]) + ":" + s_of(i["line"]) + "\n";
  }
  if (left && left->is_number_unsigned() && left->get<uint64_t>() > 0) {
    out += std::string(indent) + "... " + std::to_string(left->get<uint64_t>()) + " more (--limit)\n";
  }
  return out;
}

std::string list_lines(const Json& items, std::string_view indent, const Json* left = nullptr) {
  std::string out;
  for (const auto& i : items) out += std::string(indent) + s_of(i) + "\n";
  if (left && left->is_number_unsigned() && left->get<uint64_t>() > 0) {
    out += std::string(indent) + "... " + std::to_string(left->get<uint64_t>()) + " more (--limit)\n";
  }
  return out;
}

std::string section(std::string_view title, const Json& items, bool symbols, const Json& left_out,
                    std::string_view key) {
  const Json* left = left_out.contains(key) ? &left_out[std::string(key)] : nullptr;
  const uint64_t more = left && left->is_number_unsigned() ? left->get<uint64_t>() : 0;
  if (items.empty() && more == 0) return std::string(title) + ": none\n";
  return std::string(title) + ":\n" + (symbols ? symbol_lines(items, "  ", left) : list_lines(items, "  ", left));
}

std::string render_context(const Json& a) {
  const Json& sym = a["symbol"];
  std::string out = s_of(sym["id"]) + "  (" + s_of(sym["kind"]) + ", " + s_of(sym["file"]) + ":" +
                    s_of(sym["start_line"]) + "-" + s_of(sym["end_line"]) + ")\n";
  if (!s_of(sym["signature"]).empty()) out += "  " + s_of(sym["signature"]) + "\n";
  if (sym["doc"].is_string()) out += "  \"" + s_of(sym["doc"]) + "\"\n";
  const Json& left = a["left_out"];
  out += section("callers", a["callers"], true, left, "callers");
  out += section("callees", a["callees"], true, left, "callees");
  if (!a["bases"].empty()) out += section("bases", a["bases"], true, left, "bases");
  if (!a["subclasses"].empty()) out += section("subclasses", a["subclasses"], true, left, "subclasses");
  out += section("tests", a["tests"], false, left, "tests");
  out += "community: " + (a["community"].is_string() ? s_of(a["community"]) : std::string("none")) + "\n";
  out += section("flows", a["flows"], false, left, "flows");
  return out + index_line(a["index"]);
}

std::string render_reach(const Json& a) {
  std::string out;
  const Json& by_depth = a["left_out"]["reached_by_depth"];
  uint64_t last_depth = 0;
  size_t width = 0;
  size_t where_width = 0;
  for (const auto& r : a["reached"]) {
    width = std::max(width, s_of(r["id"]).size());
    where_width = std::max(where_width, s_of(r["file"]).size() + 1 + s_of(r["line"]).size());
  }
  const auto close_depth = [&](uint64_t d) {
    if (d == 0) return;
    const std::string key = std::to_string(d);
    if (by_depth.contains(key)) out += "  ... " + s_of(by_depth[key]) + " more at depth " + key + " (--limit)\n";
  };
  for (const auto& r : a["reached"]) {
    const uint64_t d = r["depth"].get<uint64_t>();
    if (d != last_depth) {
      close_depth(last_depth);
      out += "depth " + std::to_string(d) + ":\n";
      last_depth = d;
    }
    out += "  " + pad(s_of(r["id"]), width) + "  " + pad(s_of(r["file"]) + ":" + s_of(r["line"]), where_width) +
           "  via " + s_of(r["via"]) + " (" + s_of(r["relation"]) + ")\n";
  }
  close_depth(last_depth);
  // Depths whose every item was left out.
  for (const auto& [key, count] : by_depth.items()) {
    bool shown = false;
    for (const auto& r : a["reached"]) shown = shown || std::to_string(r["depth"].get<uint64_t>()) == key;
    if (!shown) out += "depth " + key + ": " + s_of(count) + " left out (--limit)\n";
  }
  out += section("tests to run", a["tests"], false, a["left_out"], "tests");
  out += section("flows touched", a["flows"], false, a["left_out"], "flows");
  out += "summary: " + s_of(a["summary"]) + "\n";
  return out;
}

std::string render_impact(const Json& a) {
  std::string out = "impact of " + s_of(a["target"]) + " (" + s_of(a["direction"]) + ", depth " + s_of(a["depth"]) + ")\n";
  return out + render_reach(a) + index_line(a["index"]);
}

std::string render_changes(const Json& a) {
  std::string out = "changes against " + s_of(a["base"]) + (a.contains("staged") && a["staged"].is_boolean() && a["staged"].get<bool>() ? " (staged)" : "") + ":\n";
  size_t width = 0;
  for (const auto& c : a["changed"]) width = std::max(width, s_of(c["id"]).size());
  if (a["changed"].empty()) out += "  no changed function or class\n";
  for (const auto& c : a["changed"]) {
    out += "  " + pad(s_of(c["change"]), 9) + " " + pad(s_of(c["id"]), width) +
           (c.contains("line") ? "  " + s_of(c["file"]) + ":" + s_of(c["line"]) : std::string()) + "\n";
  }
  const Json& left = a["left_out"];
  if (left.contains("changed") && left["changed"].get<uint64_t>() > 0) out += "  ... " + s_of(left["changed"]) + " more (--limit)\n";
  out += render_reach(a);
  if (!a["not_indexed"].empty()) out += section("not indexed yet", a["not_indexed"], false, left, "not_indexed");
  return out + index_line(a["index"]);
}

std::string render_find(const Json& a) {
  if (a["matches"].empty()) return "no symbol named or starting with `" + s_of(a["query"]) + "`\n" + index_line(a["index"]);
  std::string out;
  size_t width = 0;
  for (const auto& m : a["matches"]) width = std::max(width, s_of(m["id"]).size());
  for (const auto& m : a["matches"]) {
    out += pad(s_of(m["kind"]), 8) + " " + pad(s_of(m["id"]), width) + "  " + s_of(m["file"]) + ":" + s_of(m["line"]) + "\n";
  }
  if (a["left_out"].get<uint64_t>() > 0) out += "... " + s_of(a["left_out"]) + " more (--limit)\n";
  return out + index_line(a["index"]);
}

// ---- Arguments ----------------------------------------------------------------

struct Usage {
  std::string message;
};

std::optional<std::string> opt_string(const nlohmann::json& args, std::string_view key, std::optional<Usage>& bad) {
  const auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    bad = Usage{"`" + std::string(key) + "` must be a string"};
    return std::nullopt;
  }
  return it->get<std::string>();
}

std::optional<uint64_t> opt_uint(const nlohmann::json& args, std::string_view key, uint64_t min, uint64_t max,
                                 std::optional<Usage>& bad) {
  const auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::nullopt;
  if (!it->is_number_integer() || it->get<int64_t>() < static_cast<int64_t>(min) ||
      (it->is_number_unsigned() ? it->get<uint64_t>() : static_cast<uint64_t>(it->get<int64_t>())) > max) {
    bad = Usage{"`" + std::string(key) + "` must be an integer from " + std::to_string(min) + " to " + std::to_string(max)};
    return std::nullopt;
  }
  return it->get<uint64_t>();
}

ToolAnswer refused(const Refusal& r) {
  ToolAnswer a;
  a.status = r.status;
  a.text = r.message;
  if (!a.text.ends_with('\n')) a.text += '\n';
  return a;
}

ToolAnswer answered(Outcome<Json> outcome, std::string (*render)(const Json&)) {
  if (!outcome.value) return refused(outcome.refusal);
  ToolAnswer a;
  a.text = render(*outcome.value);
  a.structured = std::move(*outcome.value);
  return a;
}

}  // namespace

const std::vector<ToolSpec>& tool_specs() {
  static const std::vector<ToolSpec> specs = make_specs();
  return specs;
}

Workspace::Workspace(std::filesystem::path repo_root) : root_(std::move(repo_root)) {}
Workspace::~Workspace() = default;
Workspace::Workspace(Workspace&&) noexcept = default;
Workspace& Workspace::operator=(Workspace&&) noexcept = default;

ToolAnswer Workspace::call(std::string_view tool, const nlohmann::json& arguments) {
  static const nlohmann::json kNoArguments = nlohmann::json::object();
  const nlohmann::json& args = arguments.is_null() ? kNoArguments : arguments;
  if (!args.is_object()) return refused({2, "the arguments must be a JSON object"});
  if (!engine_) engine_ = std::make_unique<Engine>(root_);
  std::optional<Usage> bad;
  const bool takes_limit = tool != "related";
  Bound bound;
  if (takes_limit) bound.limit = opt_uint(args, "limit", 1, 100000, bad);
  if (tool == "context") {
    const auto symbol = opt_string(args, "symbol", bad);
    if (bad) return refused({2, bad->message});
    if (!symbol) return refused({2, "`symbol` is required"});
    return answered(engine_->context(*symbol, bound), render_context);
  }
  if (tool == "impact") {
    const auto target = opt_string(args, "target", bad);
    const auto direction = opt_string(args, "direction", bad);
    const auto depth = opt_uint(args, "depth", 1, kMaxDepth, bad);
    if (bad) return refused({2, bad->message});
    if (!target) return refused({2, "`target` is required"});
    if (direction && *direction != "up" && *direction != "down") return refused({2, "`direction` must be up or down"});
    return answered(engine_->impact(*target, direction && *direction == "down" ? Direction::down : Direction::up,
                                    static_cast<uint32_t>(depth.value_or(kDefaultDepth)), bound),
                    render_impact);
  }
  if (tool == "changes") {
    const auto base = opt_string(args, "base", bad);
    bool staged = false;
    if (auto it = args.find("staged"); it != args.end() && !it->is_null()) {
      if (!it->is_boolean()) return refused({2, "`staged` must be true or false"});
      staged = it->get<bool>();
    }
    if (bad) return refused({2, bad->message});
    if (staged && base) return refused({2, "`staged` and `base` exclude each other"});
    return answered(engine_->changes(staged, base, bound), render_changes);
  }
  if (tool == "find_symbol") {
    const auto q = opt_string(args, "query", bad);
    if (bad) return refused({2, bad->message});
    if (!q) return refused({2, "`query` is required"});
    return answered(engine_->find_symbol(*q, bound), render_find);
  }
  if (tool == "related") {
    const auto it = args.find("paths");
    std::vector<std::string> paths;
    if (it == args.end() || !it->is_array() || it->empty()) return refused({2, "`paths` must be a list of files"});
    for (const auto& p : *it) {
      if (!p.is_string()) return refused({2, "`paths` must be a list of files"});
      paths.push_back(p.get<std::string>());
    }
    auto outcome = engine_->related(paths);
    if (!outcome.value) return refused(outcome.refusal);
    ToolAnswer a;
    a.structured = std::move(*outcome.value);
    std::vector<kg_lookup::Section> sections =
        kg_lookup::sections_for(paths, root_.string(), kg_lookup::LookupLimits::from_environment());
    a.text = related_block::render(sections);
    if (a.text.empty()) a.text = "no related files in the index\n";
    return a;
  }
  return refused({2, "unknown tool: " + std::string(tool)});
}

}  // namespace query
