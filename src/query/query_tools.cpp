/*
 * Defines the tools a caller invokes by name: context, impact, changes, related and find_symbol.
 * Each is a table entry holding its spec (input and output JSON schemas, descriptions, usage), a
 * handler that calls the Engine, and a renderer that turns the structured answer into aligned
 * text. Workspace::call looks up the tool, checks the arguments against its input schema, creates
 * the Engine on first use, runs the handler, escapes invalid UTF-8 in the answer and renders it.
 * Every refusal, from an unknown tool to an engine error, becomes a ToolAnswer with a status and a
 * message ending in a newline.
 */
#include "query/query_tools.hpp"

#include <algorithm>

#include "hooks/kg_lookup.hpp"
#include "hooks/related_block.hpp"
#include "query/engine.hpp"
#include "support/text.hpp"

namespace query {

namespace {

// impact uses depth 3 when none is given. The input schemas cap depth at 10 and limit at 100000,
// and check_value enforces both.
constexpr uint32_t kDefaultDepth = 3;
constexpr uint32_t kMaxDepth = 10;
constexpr uint64_t kMaxLimit = 100000;

// ---- Schemas -------------------------------------------------------------

Json str() { return {{"type", "string"}}; }
Json integer() { return {{"type", "integer"}}; }
Json strings() { return {{"type", "array"}, {"items", str()}}; }
Json nullable_str() { return {{"type", {"string", "null"}}}; }
// Every object schema carries a required array, empty when nothing is required. read_arguments
// iterates it unconditionally.
Json object(Json properties, std::vector<std::string> required) {
  return {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}
// The same enum and description serve every link in every output schema. certainty_mark and
// certainty_legend compare against these three words.
Json certainty_schema() {
  return {{"type", "string"},
          {"enum", {"resolved", "override", "guess"}},
          {"description", "resolved: the code names this target; override: reached through a base class's method; "
                          "guess: matched by name only"}};
}
Json call_lines() {
  return {{"type", "array"},
          {"items", integer()},
          {"description", "the lines of the calling symbol's file that make the call"}};
}
// Only id, file and line are required here, so a consumer must accept a link without kind,
// confidence, certainty or lines.
Json symbol_ref() {
  return object({{"id", str()},
                 {"kind", str()},
                 {"file", str()},
                 {"line", integer()},
                 {"confidence", {{"type", "number"}}},
                 {"certainty", certainty_schema()},
                 {"lines", call_lines()}},
                {"id", "file", "line"});
}
Json tests_schema() {
  return {{"type", "array"},
          {"description", "the tests that run it, nearest first: depth 1 calls it, depth 2 calls a caller, ...; "
                          "depth 0: a changed test file. The id is what the test runner takes "
                          "(tests/test_x.py::TestX::test_y); run, where the language has one runner, the command "
                          "that runs just that test (go test ./pkg -run '^TestX$')"},
          {"items", object({{"id", str()}, {"depth", integer()}, {"run", str()}}, {"id", "depth"})}};
}
// Unlike symbol_ref, a reached item requires kind, depth, via and certainty, because render_reach
// prints them on every line.
Json reached_item() {
  return object({{"id", str()},
                 {"kind", str()},
                 {"file", str()},
                 {"line", integer()},
                 {"depth", integer()},
                 {"via", str()},
                 {"relation", str()},
                 {"confidence", {{"type", "number"}}},
                 {"certainty", certainty_schema()},
                 {"lines", call_lines()}},
                {"id", "kind", "file", "line", "depth", "via", "certainty"});
}
// refresh is optional. index_line prints it only when stale is true and refresh is a string.
Json index_schema() {
  return object({{"commit", nullable_str()}, {"stale", {{"type", "boolean"}}}, {"refresh", str()}}, {"commit", "stale"});
}
// The minLength of 1 makes check_value refuse an empty string with "must not be empty".
Json name_arg(std::string_view description) {
  return {{"type", "string"}, {"minLength", 1}, {"description", description}};
}
// bound_of sets Bound's limit only when this argument is given, so an absent limit keeps whatever
// default Bound carries.
Json limit_arg() {
  return {{"type", "integer"},
          {"minimum", 1},
          {"maximum", kMaxLimit},
          {"description", "the most items of each list (default: as many as fit in about 8 KB of JSON, nearest first)"}};
}
Json counts_schema() {
  return {{"type", "array"},
          {"items", object({{"depth", integer()}, {"symbols", integer()}, {"files", integer()}}, {"depth", "symbols", "files"})}};
}
// The keys are list names such as callers, tests and flows, read by section and tests_section.
// render_reach also reads reached_by_depth, an object that maps each depth to a count.
Json left_out_schema() {
  return {{"type", "object"},
          {"description", "how many items each list left out (ask again with a larger limit)"}};
}

// ---- Arguments ----------------------------------------------------------------
//
// Read through the input schema, for the keywords the schemas use: type
// (string, integer, boolean, array of strings), enum, minimum, maximum,
// minLength, minItems, required, and "not": {"required": [...]} for
// arguments that exclude each other. An argument that is null counts as absent.

std::string arg_name(std::string_view key) { return "`" + std::string(key) + "`"; }

// Returns the refusal message for a value that breaks its property schema, or nothing when the
// value fits. A schema without a type, or with a type not handled below, accepts any value.
std::optional<std::string> check_value(std::string_view key, const Json& schema, const nlohmann::json& v) {
  const std::string type = schema.value("type", "");
  if (type == "string") {
    if (!v.is_string()) return arg_name(key) + " must be a string";
    const std::string& s = v.get_ref<const std::string&>();
    if (schema.contains("minLength") && s.size() < schema["minLength"].get<uint64_t>()) {
      return arg_name(key) + " must not be empty";
    }
    if (schema.contains("enum")) {
      const auto& allowed = schema["enum"];
      // The choices are joined as "a, b or c", so for direction the message reads "`direction`
      // must be up or down".
      if (std::find(allowed.begin(), allowed.end(), Json(s)) == allowed.end()) {
        std::string words;
        for (size_t i = 0; i < allowed.size(); ++i) {
          words += (i == 0 ? "" : i + 1 == allowed.size() ? " or " : ", ") + allowed[i].get<std::string>();
        }
        return arg_name(key) + " must be " + words;
      }
    }
    return std::nullopt;
  }
  if (type == "integer") {
    // With no minimum or maximum the bounds are the full int64_t range, and the message quotes
    // those numbers.
    const int64_t min = schema.value("minimum", INT64_MIN);
    const int64_t max = schema.value("maximum", INT64_MAX);
    const std::string message =
        arg_name(key) + " must be an integer from " + std::to_string(min) + " to " + std::to_string(max);
    // A float counts as an integer when it comes back unchanged through int64_t, so 3.0 passes and
    // 3.5 is refused.
    const bool whole = v.is_number_integer() || (v.is_number_float() && v.get<double>() == static_cast<double>(static_cast<int64_t>(v.get<double>())));
    if (!whole) return message;
    // An unsigned value above INT64_MAX would wrap when read as int64_t, so it is refused before
    // the range check.
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return message;
    const int64_t n = v.is_number_float() ? static_cast<int64_t>(v.get<double>()) : v.get<int64_t>();
    if (n < min || n > max) return message;
    return std::nullopt;
  }
  if (type == "boolean") {
    if (!v.is_boolean()) return arg_name(key) + " must be true or false";
    return std::nullopt;
  }
  if (type == "array") {
    // Arrays are checked only as lists of strings, the one array shape the input schemas declare.
    const bool of_strings = v.is_array() && std::all_of(v.begin(), v.end(), [](const auto& i) { return i.is_string(); });
    if (!of_strings) return arg_name(key) + " must be a list of strings";
    if (schema.contains("minItems") && v.size() < schema["minItems"].get<uint64_t>()) {
      return arg_name(key) + " must name at least " + std::to_string(schema["minItems"].get<uint64_t>());
    }
    // Any minLength on the item schema is read as "no empty string", whatever its number.
    if (schema.contains("items") && schema["items"].contains("minLength")) {
      for (const auto& i : v) {
        if (i.get_ref<const std::string&>().empty()) return arg_name(key) + " must hold no empty string";
      }
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// The arguments the schema declares, checked; nulls dropped.
Outcome<Json> read_arguments(const Json& schema, const nlohmann::json& args) {
  Json out = Json::object();
  // Only the declared properties are read; keys the schema does not name are ignored without a
  // refusal.
  for (const auto& [key, property] : schema["properties"].items()) {
    const auto it = args.find(key);
    if (it == args.end()) continue;
    const nlohmann::json& given = *it;
    // A null value is skipped before required is checked, so a required argument given as null is
    // refused as missing.
    if (given.is_null()) continue;
    if (auto bad = check_value(key, property, given)) return Refusal{2, *bad};
    // An integer written as 2.0 is the integer 2.
    out[key] = given.is_number_float() ? Json(static_cast<int64_t>(given.get<double>())) : Json(given);
  }
  // The required check runs after the loop, so it sees only arguments that were present, non-null
  // and accepted.
  for (const auto& key : schema["required"]) {
    if (!out.contains(key.get<std::string>())) return Refusal{2, arg_name(key.get<std::string>()) + " is required"};
  }
  // This refuses only when every listed argument is present. For changes, staged and base together
  // give "`staged` and `base` exclude each other"; either one alone passes.
  if (schema.contains("not") && schema["not"].contains("required")) {
    const auto& together = schema["not"]["required"];
    if (std::all_of(together.begin(), together.end(), [&](const Json& k) { return out.contains(k.get<std::string>()); })) {
      std::string names;
      for (size_t i = 0; i < together.size(); ++i) names += (i == 0 ? "" : " and ") + arg_name(together[i].get<std::string>());
      return Refusal{2, names + " exclude each other"};
    }
  }
  return out;
}

Bound bound_of(const Json& args) {
  Bound b;
  // limit has already passed the minimum of 1, so reading it as uint64_t never meets a negative
  // number.
  if (args.contains("limit")) b.limit = args["limit"].get<uint64_t>();
  return b;
}

// ---- Text forms -------------------------------------------------------------
std::string pad(std::string s, size_t width) {
  // pad never cuts: a longer string comes back unchanged, pushing its row's later columns right.
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

// A string prints bare, null prints as empty, and any other value prints as its JSON text, so the
// number 12 becomes "12".
std::string s_of(const Json& v) { return v.is_string() ? v.get<std::string>() : v.is_null() ? "" : v.dump(); }

std::string index_line(const Json& index) {
  std::string commit = index.contains("commit") && index["commit"].is_string() ? index["commit"].get<std::string>() : "";
  // The commit is cut to 12 characters. A missing or non-string commit shows as "no commit".
  std::string line = "index: " + (commit.empty() ? std::string("no commit") : "commit " + commit.substr(0, 12));
  const auto stale = index.find("stale");
  if (stale != index.end() && stale->is_boolean() && stale->get<bool>()) {
    const auto refresh = index.find("refresh");
    line += refresh != index.end() && refresh->is_string()
                ? " (files have changed since: run `" + refresh->get<std::string>() + "` to refresh)"
                : std::string(" (files have changed since)");
  }
  return line + "\n";
}

// A link's certainty as its line shows it: nothing for a resolved one.
std::string certainty_mark(const Json& item) {
  const auto it = item.find("certainty");
  // A missing or non-string certainty counts as resolved and shows no mark.
  if (it == item.end() || !it->is_string() || *it == "resolved") return "";
  return "  [" + it->get<std::string>() + "]";
}

// What the marks mean, once under an answer that shows one.
std::string certainty_legend(std::initializer_list<const Json*> lists) {
  // Scans every given list, and adds each explanation at most once and only for a mark that
  // actually appears.
  bool guess = false;
  bool over = false;
  for (const Json* list : lists) {
    for (const auto& item : *list) {
      if (!item.is_object() || !item.contains("certainty")) continue;
      guess = guess || item["certainty"] == "guess";
      over = over || item["certainty"] == "override";
    }
  }
  std::string out;
  if (over) out += "[override]: reached through a base class's method that it overrides\n";
  if (guess) out += "[guess]: matched by name only; the code may mean another definition of that name\n";
  return out;
}

// Where an item is: its first call site when `at_call` and it has one (a
// caller's line that calls), else where it starts.
std::string where_of(const Json& item, bool at_call) {
  const auto lines = item.find("lines");
  const bool call = at_call && lines != item.end() && lines->is_array() && !lines->empty();
  return s_of(item["file"]) + ":" + s_of(call ? (*lines)[0] : item["line"]);
}

// Items aligned in two columns: id and file:line, then the certainty mark.
std::string symbol_lines(const Json& items, std::string_view indent, const Json* left, bool at_call) {
  // The first pass finds the widest id and location so the second can align them. The location is
  // padded to its column only when a mark follows it; an unmarked line ends at the location.
  size_t width = 0;
  size_t where_width = 0;
  for (const auto& i : items) {
    width = std::max(width, s_of(i["id"]).size());
    where_width = std::max(where_width, where_of(i, at_call).size());
  }
  std::string out;
  for (const auto& i : items) {
    const std::string mark = certainty_mark(i);
    const std::string where = where_of(i, at_call);
    out += std::string(indent) + pad(s_of(i["id"]), width) + "  " + (mark.empty() ? where : pad(where, where_width) + mark) + "\n";
  }
  // A positive left-out count adds one "... N more (--limit)" line after the items.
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

// Tests by their runner's id, and how near each is.
std::string test_lines(const Json& items, std::string_view indent, const Json* left) {
  size_t width = 0;
  for (const auto& t : items) width = std::max(width, s_of(t["id"]).size());
  std::string out;
  for (const auto& t : items) {
    // A depth that is missing or not unsigned prints as 0, "changed".
    const uint64_t d = t["depth"].is_number_unsigned() ? t["depth"].get<uint64_t>() : 0;
    // Depth 0 reads "changed", 1 reads "calls it", and 3 reads "3 calls away".
    const std::string how = d == 0 ? "changed" : d == 1 ? "calls it" : std::to_string(d) + " calls away";
    out += std::string(indent) + pad(s_of(t["id"]), width) + "  (" + how + ")";
    if (t.contains("run")) out += "  run: " + s_of(t["run"]);
    out += "\n";
  }
  if (left && left->is_number_unsigned() && left->get<uint64_t>() > 0) {
    out += std::string(indent) + "... " + std::to_string(left->get<uint64_t>()) + " more (--limit)\n";
  }
  return out;
}

// The section reads "none" only when it has no items and left nothing out. When every item was
// left out, the header is followed by the "more" line alone.
std::string tests_section(std::string_view title, const Json& items, const Json& left_out) {
  const Json* left = left_out.contains("tests") ? &left_out["tests"] : nullptr;
  const uint64_t more = left && left->is_number_unsigned() ? left->get<uint64_t>() : 0;
  if (items.empty() && more == 0) return std::string(title) + ": none\n";
  return std::string(title) + ":\n" + test_lines(items, "  ", left);
}

// symbols chooses aligned symbol lines over plain strings, and at_call makes symbol lines show
// call sites.
std::string section(std::string_view title, const Json& items, bool symbols, const Json& left_out,
                    std::string_view key, bool at_call = false) {
  const Json* left = left_out.contains(key) ? &left_out[std::string(key)] : nullptr;
  const uint64_t more = left && left->is_number_unsigned() ? left->get<uint64_t>() : 0;
  if (items.empty() && more == 0) return std::string(title) + ": none\n";
  return std::string(title) + ":\n" + (symbols ? symbol_lines(items, "  ", left, at_call) : list_lines(items, "  ", left));
}

// A signature line appears only when the signature is non-empty, and a doc line only when doc is a
// string, so a null doc adds nothing.
std::string render_context(const Json& a) {
  const Json& sym = a["symbol"];
  std::string out = s_of(sym["id"]) + "  (" + s_of(sym["kind"]) + ", " + s_of(sym["file"]) + ":" +
                    s_of(sym["start_line"]) + "-" + s_of(sym["end_line"]) + ")\n";
  if (!s_of(sym["signature"]).empty()) out += "  " + s_of(sym["signature"]) + "\n";
  if (sym["doc"].is_string()) out += "  \"" + s_of(sym["doc"]) + "\"\n";
  const Json& left = a["left_out"];
  // callers, callees, tests, community and flows always print, possibly as "none". bases and
  // subclasses print only when they have items.
  out += section("callers", a["callers"], true, left, "callers", true);
  out += section("callees", a["callees"], true, left, "callees");
  if (!a["bases"].empty()) out += section("bases", a["bases"], true, left, "bases");
  if (!a["subclasses"].empty()) out += section("subclasses", a["subclasses"], true, left, "subclasses");
  out += tests_section("tests", a["tests"], left);
  out += "community: " + (a["community"].is_string() ? s_of(a["community"]) : std::string("none")) + "\n";
  out += section("flows", a["flows"], false, left, "flows");
  out += certainty_legend({&a["callers"], &a["callees"], &a["bases"], &a["subclasses"]});
  return out + index_line(a["index"]);
}

// Walking up, each item is shown where it calls what it was reached through.
std::string render_reach(const Json& a, bool up) {
  std::string out;
  // reached_by_depth maps each depth, as a string key, to a count that the text reports as "more
  // at depth N".
  const Json& by_depth = a["left_out"]["reached_by_depth"];
  uint64_t last_depth = 0;
  size_t width = 0;
  size_t where_width = 0;
  size_t via_width = 0;
  for (const auto& r : a["reached"]) {
    width = std::max(width, s_of(r["id"]).size());
    where_width = std::max(where_width, where_of(r, up).size());
    // Three characters are added for the space and the two parentheses around the relation.
    via_width = std::max(via_width, s_of(r["via"]).size() + s_of(r["relation"]).size() + 3);
  }
  const auto close_depth = [&](uint64_t d) {
    // Depth 0 never gets a header, so nothing is closed before the first group.
    if (d == 0) return;
    const std::string key = std::to_string(d);
    if (by_depth.contains(key)) out += "  ... " + s_of(by_depth[key]) + " more at depth " + key + " (--limit)\n";
  };
  // A "depth N:" header is printed whenever an item's depth differs from the previous item's, so
  // the items are grouped as reached lists them. At each change, close_depth adds the left-out
  // count of the depth just ended.
  for (const auto& r : a["reached"]) {
    const uint64_t d = r["depth"].get<uint64_t>();
    if (d != last_depth) {
      close_depth(last_depth);
      out += "depth " + std::to_string(d) + ":\n";
      last_depth = d;
    }
    const std::string mark = certainty_mark(r);
    const std::string via = s_of(r["via"]) + " (" + s_of(r["relation"]) + ")";
    out += "  " + pad(s_of(r["id"]), width) + "  " + pad(where_of(r, up), where_width) +
           "  via " + (mark.empty() ? via : pad(via, via_width) + mark) + "\n";
  }
  close_depth(last_depth);
  // Depths whose every item was left out.
  for (const auto& [key, count] : by_depth.items()) {
    bool shown = false;
    for (const auto& r : a["reached"]) shown = shown || std::to_string(r["depth"].get<uint64_t>()) == key;
    if (!shown) out += "depth " + key + ": " + s_of(count) + " left out (--limit)\n";
  }
  out += tests_section("tests to run", a["tests"], a["left_out"]);
  out += section("flows touched", a["flows"], false, a["left_out"], "flows");
  out += "summary: " + s_of(a["summary"]) + "\n";
  out += certainty_legend({&a["reached"]});
  return out;
}

std::string render_impact(const Json& a) {
  std::string out = "impact of " + s_of(a["target"]) + " (" + s_of(a["direction"]) + ", depth " + s_of(a["depth"]) + ")\n";
  // Only direction "up" shows each reached item at its call line; "down" shows it at its start
  // line.
  return out + render_reach(a, a["direction"] == "up") + index_line(a["index"]);
}

std::string render_changes(const Json& a) {
  // "(staged)" appears only when staged is the boolean true.
  std::string out = "changes against " + s_of(a["base"]) + (a.contains("staged") && a["staged"].is_boolean() && a["staged"].get<bool>() ? " (staged)" : "") + ":\n";
  size_t width = 0;
  for (const auto& c : a["changed"]) width = std::max(width, s_of(c["id"]).size());
  if (a["changed"].empty()) out += "  no changed function or class\n";
  for (const auto& c : a["changed"]) {
    // The change kind is padded to 9 columns, one more than "modified", the longest kind. line and
    // from are printed only when present.
    out += "  " + pad(s_of(c["change"]), 9) + " " + pad(s_of(c["id"]), width) +
           (c.contains("line") ? "  " + s_of(c["file"]) + ":" + s_of(c["line"]) : std::string()) +
           (c.contains("from") ? "  (from " + s_of(c["from"]) + ")" : std::string()) + "\n";
  }
  const Json& left = a["left_out"];
  // A positive left-out count for changed adds a "more" line under the changed list, before the
  // reach.
  if (left.contains("changed") && left["changed"].get<uint64_t>() > 0) out += "  ... " + s_of(left["changed"]) + " more (--limit)\n";
  // changes always renders its reach upward, so reached items show at the lines that call the
  // changed code.
  out += render_reach(a, true);
  if (!a["not_indexed"].empty()) out += section("not indexed yet", a["not_indexed"], false, left, "not_indexed");
  return out + index_line(a["index"]);
}

std::string render_find(const Json& a) {
  // With no matches the answer is a single line naming the query, followed by the index line.
  if (a["matches"].empty()) return "no symbol named or starting with `" + s_of(a["query"]) + "`\n" + index_line(a["index"]);
  std::string out;
  size_t width = 0;
  for (const auto& m : a["matches"]) width = std::max(width, s_of(m["id"]).size());
  for (const auto& m : a["matches"]) {
    out += pad(s_of(m["kind"]), 8) + " " + pad(s_of(m["id"]), width) + "  " + s_of(m["file"]) + ":" + s_of(m["line"]) + "\n";
  }
  // For find_symbol, left_out is a plain count, not the per-list object the other answers use.
  if (a["left_out"].get<uint64_t>() > 0) out += "... " + s_of(a["left_out"]) + " more (--limit)\n";
  return out + index_line(a["index"]);
}

// ---- The table ----------------------------------------------------------------

// What a handler found: the structured answer, and for `related` the
// sections the block renders.
struct Found {
  Json structured;
  std::vector<kg_lookup::Section> sections;
};

// spec is what tool_specs and find_tool expose. handle and render are plain function pointers, so
// the lambdas in the table must capture nothing.
struct Tool {
  ToolSpec spec;
  Outcome<Found> (*handle)(Engine& engine, const Json& args);
  std::string (*render)(const Found& found);
};

// Wraps a plain Json outcome in Found with no sections; a refusal passes through unchanged.
Outcome<Found> found(Outcome<Json> outcome) {
  if (!outcome.value) return outcome.refusal;
  return Found{std::move(*outcome.value), {}};
}

// Only the fields a relation has are written, so each item holds some subset of symbol, file, rel
// and confidence.
Json relations_json(const std::vector<kg_reader::Relation>& list) {
  Json out = Json::array();
  for (const auto& r : list) {
    Json item = Json::object();
    if (r.symbol) item["symbol"] = *r.symbol;
    if (r.file) item["file"] = *r.file;
    if (r.rel) item["rel"] = *r.rel;
    if (r.confidence) item["confidence"] = *r.confidence;
    out.push_back(std::move(item));
  }
  return out;
}

Json related_json(const std::vector<kg_lookup::Section>& sections) {
  Json files = Json::array();
  for (const auto& sec : sections) {
    Json flows = Json::array();
    for (const auto& f : sec.flows) flows.push_back({{"name", f.name}, {"step", f.step}, {"total_steps", f.total_steps}});
    // community becomes JSON null for a section without a cluster, as nullable_str in the output
    // schema allows.
    files.push_back({{"file", sec.file},
                     {"community", sec.cluster ? Json(*sec.cluster) : Json()},
                     {"callers", relations_json(sec.callers)},
                     {"callees", relations_json(sec.callees)},
                     {"imports", relations_json(sec.imports)},
                     {"imported_by", relations_json(sec.imported_by)},
                     {"flows", std::move(flows)},
                     {"related_files", sec.related_files}});
  }
  return Json{{"files", std::move(files)}};
}

// The order here is the order of tool_specs and tools_in_words. Each spec lists name, title,
// description, summary, input schema and output schema, then an argument name and a usage line;
// related and find_symbol leave those last two empty.
std::vector<Tool> make_tools() {
  std::vector<Tool> tools;
  tools.push_back(
      {{"context", "Symbol context",
        "Who calls this function or class, what it calls, its bases and subclasses, which tests run it (nearest "
        "first, by the id their runner takes), its community and execution flows, its signature and docstring. Each caller and callee says how "
        "certain it is (resolved, override, or guess: matched by name only). Name the symbol by graph id "
        "(pkg/b.py:Order.total), by name (total, Order.total) or by file:line.",
        "a symbol's callers, callees, bases, tests",
        object({{"symbol", name_arg("graph id, name, or file:line")}, {"limit", limit_arg()}}, {"symbol"}),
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
                {"tests", tests_schema()},
                {"community", nullable_str()},
                {"flows", strings()},
                {"left_out", left_out_schema()},
                {"index", index_schema()}},
               {"symbol", "callers", "callees", "bases", "subclasses", "tests", "community", "flows", "index"}),
        "symbol", "usage: quorvel-code context <symbol> [--json] [--limit <n>] [--cwd <dir>]"},
       [](Engine& e, const Json& args) { return found(e.context(args["symbol"].get<std::string>(), bound_of(args))); },
       [](const Found& f) { return render_context(f.structured); }});
  tools.push_back(
      {{"impact", "Impact of a change",
        "What breaks if this symbol or file changes: everything that reaches it (direction up, the default: "
        "callers, subclasses, importers) or that it reaches (down), grouped by depth (default 3, at most 10), "
        "each with its certainty, with the tests to run (nearest first) and the execution flows touched.",
        "what breaks if a symbol or file changes",
        object({{"target", name_arg("graph id, name, file:line, or a file path")},
                {"direction", {{"type", "string"}, {"enum", {"up", "down"}}}},
                {"depth", {{"type", "integer"}, {"minimum", 1}, {"maximum", kMaxDepth}}},
                {"limit", limit_arg()}},
               {"target"}),
        object({{"target", str()},
                {"direction", {{"type", "string"}, {"enum", {"up", "down"}}}},
                {"depth", integer()},
                {"reached", {{"type", "array"}, {"items", reached_item()}}},
                {"tests", tests_schema()},
                {"flows", strings()},
                {"summary", str()},
                {"counts", counts_schema()},
                {"left_out", left_out_schema()},
                {"index", index_schema()}},
               {"target", "direction", "depth", "reached", "tests", "flows", "summary", "index"}),
        "target",
        "usage: quorvel-code impact <symbol|file> [--direction up|down] [--depth <n>] [--json] [--limit <n>] [--cwd <dir>]"},
       [](Engine& e, const Json& args) {
         // Any direction except "down" means up, including an absent one; check_value has already
         // limited the value to up or down.
         const Direction direction = args.value("direction", "up") == "down" ? Direction::down : Direction::up;
         // After checking, depth lies in 1..10; when absent it is kDefaultDepth, 3.
         const auto depth = static_cast<uint32_t>(args.value("depth", kDefaultDepth));
         return found(e.impact(args["target"].get<std::string>(), direction, depth, bound_of(args)));
       },
       [](const Found& f) { return render_impact(f.structured); }});
  // No argument is required. The "not" rule added next forbids staged and base together, while
  // either one alone, or neither, passes.
  Json changes_input = object({{"staged", {{"type", "boolean"}, {"description", "only the staged changes (not with base)"}}},
                               {"base", {{"type", "string"},
                                         {"minLength", 1},
                                         {"description", "compare the working tree with this ref instead of HEAD (not with staged)"}}},
                               {"limit", limit_arg()}},
                              {});
  changes_input["not"] = {{"required", {"staged", "base"}}};
  tools.push_back(
      {{"changes", "Impact of the working tree's changes",
        "Which tests cover what I have changed: the working tree's changes (staged and unstaged against HEAD, "
        "only staged, or against a base ref) mapped to the functions and classes added, modified, deleted, "
        "renamed, or changed in their docstrings and comments only (docs, which reach nothing), what reaches "
        "them up to depth 2, the tests to run (nearest first), and the changed files the index has not seen.",
        "what the working tree's diff touches and which tests cover it",
        std::move(changes_input),
        object({{"base", str()},
                {"staged", {{"type", "boolean"}}},
                {"changed", {{"type", "array"},
                             {"items", object({{"id", str()},
                                               {"file", str()},
                                               {"change", {{"type", "string"},
                                                           {"enum", {"added", "modified", "deleted", "renamed", "docs"}}}},
                                               {"line", integer()},
                                               {"from", str()}},
                                              {"id", "file", "change"})}}},
                {"reached", {{"type", "array"}, {"items", reached_item()}}},
                {"tests", tests_schema()},
                {"flows", strings()},
                {"summary", str()},
                {"counts", counts_schema()},
                {"not_indexed", strings()},
                {"left_out", left_out_schema()},
                {"index", index_schema()}},
               {"base", "changed", "reached", "tests", "not_indexed", "index"}),
        "", "usage: quorvel-code changes [--staged | --base <ref>] [--json] [--limit <n>] [--cwd <dir>]"},
       [](Engine& e, const Json& args) {
         // An absent base is passed as nullopt, so Engine::changes decides what to compare
         // against.
         const std::optional<std::string> base =
             args.contains("base") ? std::optional<std::string>(args["base"].get<std::string>()) : std::nullopt;
         return found(e.changes(args.value("staged", false), base, bound_of(args)));
       },
       [](const Found& f) { return render_changes(f.structured); }});
  Json relation = object({{"symbol", str()}, {"file", str()}, {"rel", str()}, {"confidence", {{"type", "number"}}}}, {});
  Json relations = {{"type", "array"}, {"items", relation}};
  tools.push_back(
      {{"related", "Related files",
        "Which files are related to these files in the dependency graph: their callers and callees, imports and "
        "importers, community and execution flows, as shown after a search.",
        "files related to given paths",
        object({{"paths", {{"type", "array"},
                           {"items", {{"type", "string"}, {"minLength", 1}}},
                           {"minItems", 1},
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
               {"files"}),
        "", ""},
       [](Engine& e, const Json& args) -> Outcome<Found> {
         // related keeps the sections as well as the JSON, because its text comes from
         // related_block::render and not from the structured answer.
         auto sections = e.related(args["paths"].get<std::vector<std::string>>());
         if (!sections.value) return sections.refusal;
         Found f;
         f.structured = related_json(*sections.value);
         f.sections = std::move(*sections.value);
         return f;
       },
       [](const Found& f) {
         std::string text = related_block::render(f.sections);
         // An empty rendering is replaced by a fixed line, so the text answer is never empty.
         return text.empty() ? std::string("no related files in the index\n") : text;
       }});
  tools.push_back(
      {{"find_symbol", "Find symbols",
        "Which functions and classes have this name or a name starting with it, with their graph ids, files and "
        "lines (to name one exactly to the other tools).",
        "symbols by name or prefix",
        object({{"query", name_arg("a name, a dotted name, or the start of one")}, {"limit", limit_arg()}}, {"query"}),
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
               {"query", "matches", "index"}),
        "", ""},
       [](Engine& e, const Json& args) { return found(e.find_symbol(args["query"].get<std::string>(), bound_of(args))); },
       [](const Found& f) { return render_find(f.structured); }});
  return tools;
}

const std::vector<Tool>& tools() {
  // Built once, on first call, as a function-local static. tool_named and find_tool hand out
  // pointers into it that stay valid for the rest of the program.
  static const std::vector<Tool> table = make_tools();
  return table;
}

// A linear scan; the first tool with that name wins, and null means no tool has it.
const Tool* tool_named(std::string_view name) {
  for (const Tool& t : tools()) {
    if (t.spec.name == name) return &t;
  }
  return nullptr;
}

// Strings that are not UTF-8 (a file's name is any bytes) with the bytes
// that are not escaped, so that every answer is valid JSON and prints.
void make_utf8(Json& v) {
  // Walks the whole value. Strings are escaped in place, and arrays and objects recurse. Invalid
  // keys are handled after their values by rebuilding the object, because a key cannot be changed
  // where it stands.
  if (v.is_string()) {
    auto& s = v.get_ref<std::string&>();
    if (!text::is_valid_utf8(s)) s = text::escape_invalid_utf8(s);
  } else if (v.is_array()) {
    for (auto& item : v) make_utf8(item);
  } else if (v.is_object()) {
    bool keys_fine = true;
    for (auto& [key, item] : v.items()) {
      keys_fine = keys_fine && text::is_valid_utf8(key);
      make_utf8(item);
    }
    // The object is rebuilt only when some key is invalid, so objects whose keys are all valid
    // keep their order and contents.
    if (!keys_fine) {
      Json fixed = Json::object();
      for (auto& [key, item] : v.items()) fixed[text::escape_invalid_utf8(key)] = std::move(item);
      v = std::move(fixed);
    }
  }
}

// A message can carry file names, so it is escaped like an answer, and a newline is added so every
// text answer ends with one.
ToolAnswer refused(const Refusal& r) {
  ToolAnswer a;
  a.status = r.status;
  a.text = text::is_valid_utf8(r.message) ? r.message : text::escape_invalid_utf8(r.message);
  if (!a.text.ends_with('\n')) a.text += '\n';
  return a;
}

}  // namespace

const std::vector<ToolSpec>& tool_specs() {
  // A copy of each tool's spec, made once from the tool table and kept for later calls.
  static const std::vector<ToolSpec> specs = [] {
    std::vector<ToolSpec> out;
    for (const Tool& t : tools()) out.push_back(t.spec);
    return out;
  }();
  return specs;
}

// Returns a pointer into the static table, or null for a name no tool has.
const ToolSpec* find_tool(std::string_view name) {
  const Tool* t = tool_named(name);
  return t ? &t->spec : nullptr;
}

std::string tools_in_words() {
  std::string out;
  // Yields one line such as "context (a symbol's callers, callees, bases, tests), impact (what
  // breaks if a symbol or file changes), ..." in table order.
  for (const Tool& t : tools()) out += (out.empty() ? "" : ", ") + t.spec.name + " (" + t.spec.summary + ")";
  return out;
}

Workspace::Workspace(std::filesystem::path repo_root, WorkspaceOptions options)
    : root_(std::move(repo_root)), options_(std::move(options)) {}
// Defined here, where query/engine.hpp is included, so the Engine that engine_ holds is a complete
// type.
Workspace::~Workspace() = default;
Workspace::Workspace(Workspace&&) noexcept = default;
Workspace& Workspace::operator=(Workspace&&) noexcept = default;

ToolAnswer Workspace::call(std::string_view name, const nlohmann::json& arguments) {
  const Tool* tool = tool_named(name);
  // An unknown tool is refused with status 2 before the arguments are looked at.
  if (!tool) return refused({2, "unknown tool: " + std::string(name)});
  static const nlohmann::json kNoArguments = nlohmann::json::object();
  // A null arguments value is read as an empty object, so a tool that requires nothing, such as
  // changes, can be called without arguments.
  const nlohmann::json& given = arguments.is_null() ? kNoArguments : arguments;
  if (!given.is_object()) return refused({2, "the arguments must be a JSON object"});
  const auto args = read_arguments(tool->spec.input_schema, given);
  if (!args.value) return refused(args.refusal);
  // The Engine is made on the first call that passes the argument checks and is kept for later
  // calls, so calls refused earlier never build one.
  if (!engine_) engine_ = std::make_unique<Engine>(root_, EngineOptions{options_.watch_files, options_.lookup});
  auto outcome = tool->handle(*engine_, *args.value);
  if (!outcome.value) return refused(outcome.refusal);
  ToolAnswer a;
  // The structured answer is escaped before rendering, so the text and the JSON show the same
  // escaped strings. The text is checked again because a renderer such as related's works from
  // sections rather than from the JSON.
  make_utf8(outcome.value->structured);
  a.text = tool->render(*outcome.value);
  if (!text::is_valid_utf8(a.text)) a.text = text::escape_invalid_utf8(a.text);
  a.structured = std::move(outcome.value->structured);
  return a;
}

}  // namespace query
