// `find`: workload files by name glob and by what their JSON holds.
#include <limits>
#include <simdjson.h>

#include "support/json.hpp"
#include "wm/json_pointer.hpp"
#include "wm/wm_commands.hpp"

namespace wm_commands {

using support::Error;
using support::Result;
using wm_fs::WorkloadFiles;
namespace dom = simdjson::dom;
using Deadline = std::chrono::steady_clock::time_point;

namespace {

// Takes the argument after a flag and moves i onto it, so the caller's loop skips it. A flag given
// as the last argument is an error naming the flag as written, e.g. "flag '-iname' requires a
// value".
Result<std::string> required_value(const std::vector<std::string>& args, size_t& i, std::string_view flag) {
  if (i + 1 >= args.size()) return Error("flag '" + std::string(flag) + "' requires a value");
  return args[++i];
}

// An array index of a --has-value segment: an optional "+", decimal digits
// (leading zeros allowed), no overflow.
std::optional<size_t> loose_index(std::string_view text) {
  // A lone "+" is empty once stripped and is no index. "01" and "+1" both give 1, while "-1" gives
  // none because '-' is not a digit.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  size_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<size_t>(c - '0');
    // Checked before multiplying: if n were above (max - digit) / 10, then n * 10 + digit would
    // pass the largest size_t, so such a segment is no index instead of wrapping around.
    if (n > (std::numeric_limits<size_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// One step into a value. On an object the text is a key, so "01" looks up the key "01". On an
// array only the index counts, and a segment with no index reaches nothing. A scalar has no
// members, so any step from it fails.
std::optional<dom::element> member_or_element(dom::element at, std::string_view key, std::optional<size_t> index) {
  dom::object object;
  if (at.get(object) == simdjson::SUCCESS) {
    dom::element member;
    if (object.at_key(key).get(member) != simdjson::SUCCESS) return std::nullopt;
    return member;
  }
  dom::array array;
  if (at.get(array) == simdjson::SUCCESS) {
    dom::element element;
    if (!index || array.at(*index).get(element) != simdjson::SUCCESS) return std::nullopt;
    return element;
  }
  return std::nullopt;
}

// A --has-value segment is tried both as a key and as a loose index. The tests show "wiki.01.url"
// reaching wiki[1] here, while `--has wiki.01.url` selects nothing.
std::optional<dom::element> step(dom::element at, std::string_view text) {
  return member_or_element(at, text, loose_index(text));
}

// Walks the segments from i on and appends every value they reach to out. A segment ending in "[]"
// steps to its key, then runs the remaining segments once per array element, recursing; the return
// keeps the loop from carrying on. A missing step or a non-array drops that branch quietly.
// Example: "outbound_calls[].target.host" reaches each call's target.host. "matrix[][]" strips
// only one "[]", so it looks up the key "matrix[]".
void collect(dom::element at, const std::vector<std::string>& segments, size_t i, std::vector<dom::element>& out) {
  for (; i < segments.size(); ++i) {
    std::string_view segment = segments[i];
    const bool expand = segment.size() >= 2 && segment.substr(segment.size() - 2) == "[]";
    if (expand) segment.remove_suffix(2);
    // An empty segment here was a bare "[]", as in "tags.[]". It takes no step and expands the
    // value already reached.
    if (!segment.empty()) {
      const auto next = step(at, segment);
      if (!next) return;
      at = *next;
    }
    if (expand) {
      dom::array array;
      if (at.get(array) != simdjson::SUCCESS) return;
      for (dom::element element : array) collect(element, segments, i + 1, out);
      return;
    }
  }
  // Reached once every segment is used without an expansion. A path ending in "x[]" gets here once
  // per element, through the recursion with i + 1 equal to the segment count.
  out.push_back(at);
}

// Whether the value matches: strings as they are, numbers and booleans as
// written (a number also with or without a final ".0").
wm_glob::Match value_matches(dom::element v, const wm_glob::Glob& glob, Deadline deadline) {
  using wm_glob::Match;
  switch (v.type()) {
    case dom::element_type::STRING: {
      const std::string_view s = v.get_string().value_unsafe();
      // An empty string does not match even "*", which is why "owner=*" skips a document whose
      // owner is "".
      return s.empty() ? Match::no : glob.matches_until(s, deadline);
    }
    case dom::element_type::BOOL:
      // Booleans are matched as the text "true" or "false", so "enabled=true" selects both a
      // boolean true and the string "true".
      return glob.matches_until(v.get_bool().value_unsafe() ? "true" : "false", deadline);
    case dom::element_type::INT64:
    case dom::element_type::UINT64:
    case dom::element_type::DOUBLE: {
      std::string text;
      if (v.type() == dom::element_type::INT64) {
        text = std::to_string(v.get_int64().value_unsafe());
      } else if (v.type() == dom::element_type::UINT64) {
        text = std::to_string(v.get_uint64().value_unsafe());
      } else {
        json::append_double(text, v.get_double().value_unsafe());
      }
      // A yes, or running out of time, is returned at once; only a plain no goes on to the other
      // written forms.
      if (const Match m = glob.matches_until(text, deadline); m != Match::no) return m;
      // A double written "3.0" is also tried as "3", so "ratio=3" matches.
      if (text.size() > 2 && text.substr(text.size() - 2) == ".0") {
        return glob.matches_until(std::string_view(text).substr(0, text.size() - 2), deadline);
      }
      // An integer such as 3 is also tried as "3.0", so "port=3.0" matches. Text that already
      // holds '.', 'e' or 'E' gets no suffix.
      if (text.find_first_of(".eE") == std::string::npos) return glob.matches_until(text + ".0", deadline);
      return Match::no;
    }
    default:
      return Match::no;  // null, arrays and objects never match
  }
}

// The value a pointer selects, as the RFC 6901 evaluation of `read` does it.
std::optional<dom::element> evaluate(dom::element at, const std::vector<json_pointer::Token>& tokens) {
  // Each token is a key on objects and an index on arrays; the first step that reaches nothing
  // makes the whole path absent.
  for (const json_pointer::Token& t : tokens) {
    const auto next = member_or_element(at, t.key, t.index);
    if (!next) return std::nullopt;
    at = *next;
  }
  return at;
}

// Present for --has: anything but null, "", [] and {}.
bool present(dom::element v) {
  // Numbers and booleans count as present whatever their value, so 0 and false pass --has.
  switch (v.type()) {
    case dom::element_type::NULL_VALUE:
      return false;
    case dom::element_type::STRING:
      return !v.get_string().value_unsafe().empty();
    case dom::element_type::ARRAY: {
      dom::array array;
      // Comparing begin with end tells whether the array is empty without counting its elements.
      return v.get(array) == simdjson::SUCCESS && array.begin() != array.end();
    }
    case dom::element_type::OBJECT: {
      dom::object object;
      return v.get(object) == simdjson::SUCCESS && object.begin() != object.end();
    }
    default:
      return true;
  }
}

}  // namespace

// The values are in the order the expansion reaches them. The result is empty when the path
// reaches nothing.
std::vector<dom::element> collect_values(dom::element document, const std::vector<std::string>& segments) {
  std::vector<dom::element> out;
  collect(document, segments, 0, out);
  return out;
}

// The text is split at the first '=', so the glob may hold more: "a=b=c" gives ("a", "b=c"). The
// checks run in order: a missing '=' first, then an empty path, then an empty glob.
Result<std::pair<std::string, std::string>> parse_has_value(std::string_view text) {
  const size_t eq = text.find('=');
  if (eq == std::string_view::npos) {
    return Error("flag '--has-value' requires '<path>=<glob>', got '" + std::string(text) + "'");
  }
  if (eq == 0) return Error("flag '--has-value' requires a non-empty path before '='");
  if (eq + 1 == text.size()) return Error("flag '--has-value' requires a non-empty glob after '='");
  return std::make_pair(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
}

// Reads the arguments left to right. --has and --has-value add up, while a later -name, -iname or
// -type replaces the earlier one.
Result<FindOptions> parse_find_args(const std::vector<std::string>& args) {
  FindOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() >= 12 && arg.rfind("--has-value=", 0) == 0) {
      // Everything after "--has-value=" is the "<path>=<glob>" text, so a bare "--has-value="
      // fails with "got ''".
      auto pair = parse_has_value(std::string_view(arg).substr(12));
      if (!pair.ok()) return std::move(pair).error();
      options.has_value.push_back(std::move(pair).value());
    } else if (arg.size() >= 6 && arg.rfind("--has=", 0) == 0) {
      // The attached form with nothing after "=".
      if (arg.size() == 6) return Error("flag '--has=' requires a non-empty value");
      options.has.push_back(arg.substr(6));
    } else if (arg == "--has") {
      auto value = required_value(args, i, arg);
      if (!value.ok()) return std::move(value).error();
      // The separate form given an empty argument, as in `--has ""`.
      if (value->empty()) return Error("flag '--has' requires a non-empty value");
      options.has.push_back(std::move(value).value());
    } else if (arg == "-name" || arg == "-iname") {
      auto value = required_value(args, i, arg);
      if (!value.ok()) return std::move(value).error();
      options.name = std::move(value).value();
      // -iname sets the flag and -name never clears it, so "-iname X* -name ORD*" matches "ORD*"
      // case-insensitively.
      if (arg == "-iname") options.name_case_insensitive = true;
    } else if (arg == "-type") {
      auto value = required_value(args, i, arg);
      if (!value.ok()) return std::move(value).error();
      if (*value == "f") {
        options.file_type = FileType::file;
      } else if (*value == "d") {
        options.file_type = FileType::directory;
      } else {
        return Error("flag '-type' expects 'f' or 'd', got '" + *value + "'");
      }
    } else if (arg == "--print-id") {
      options.print_id = true;
    } else if (arg == "--has-value") {
      auto value = required_value(args, i, arg);
      if (!value.ok()) return std::move(value).error();
      auto pair = parse_has_value(*value);
      if (!pair.ok()) return std::move(pair).error();
      options.has_value.push_back(std::move(pair).value());
    } else if (arg == ".") {
      // the only root there is
    } else if (arg.size() >= 2 && arg[0] == '-') {
      return Error("unknown flag '" + arg + "'");
    } else {
      return Error("unexpected positional argument '" + arg + "' (find takes only `.` as a root)");
    }
  }
  return options;
}

// Turns a dotted path into segments. One leading '.' is dropped, so ".id" equals "id". Any empty
// segment fails, as in "a..b" or "a.". There is no pointer form here: "/a/b" is the single key
// "/a/b". A glob that does not compile is reported after the "bad --has-value glob" prefix.
Result<HasValueFilter> compile_has_value(std::string_view path, std::string_view glob) {
  std::string_view rest = path;
  if (!rest.empty() && rest[0] == '.') rest.remove_prefix(1);
  std::vector<std::string> segments;
  size_t start = 0;
  while (true) {
    const size_t dot = rest.find('.', start);
    // With no dot left, npos as the length takes the rest of the text.
    const std::string_view segment = rest.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (segment.empty()) {
      return Error("bad --has-value path '" + std::string(path) +
                   "': empty segment (likely a `..` or trailing/leading `.`)");
    }
    // Segments are kept verbatim, with any "[]" suffix left for collect. "a/b.c~d" gives the keys
    // "a/b" and "c~d", with no unescaping.
    segments.emplace_back(segment);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  auto compiled = wm_glob::Glob::compile(glob);
  if (!compiled.ok()) return Error("bad --has-value glob '" + std::string(glob) + "': " + compiled.error().message());
  return HasValueFilter{std::move(segments), std::string(glob), std::move(compiled).value()};
}

namespace {

// The names of the files selected, one a line.
class Names final : public Stdout {
 public:
  // at_ starts at the first file, and index_ counts along with it into selected_. A copy shares
  // the files and the selection and resumes from the same file on its own.
  Names(Files files, std::shared_ptr<const std::vector<bool>> selected, bool print_id)
      : files_(std::move(files)), selected_(std::move(selected)), print_id_(print_id), at_(files_->begin()) {}
  void fill(std::string& out, size_t want) override {
    const size_t start = out.size();
    // The size is checked before each file, so one fill can pass want by at most one line.
    // Unselected files add nothing, and the loop walks past them.
    for (; at_ != files_->end() && out.size() - start < want; ++at_, ++index_) {
      if (!(*selected_)[index_]) continue;
      if (print_id_) {
        // --print-id drops the final ".json"; otherwise the name is shown under "./", as in
        // "./api.json".
        out += workload_id(at_->first);
      } else {
        out += "./";
        out += at_->first;
      }
      out += '\n';
    }
  }
  bool done() const override { return at_ == files_->end(); }
  std::unique_ptr<Stdout> copy() const override { return std::make_unique<Names>(*this); }

 private:
  Files files_;
  std::shared_ptr<const std::vector<bool>> selected_;  // by the files' order
  bool print_id_;
  WorkloadFiles::const_iterator at_;
  size_t index_ = 0;
};

}  // namespace

// Everything is compiled before any document is read, so a bad glob or path fails with no output.
// Filters are ANDed: each --has must be present, and each --has-value must match at least one
// value it collects. Only which files pass is recorded here; the names are written later, as the
// reply is read.
Result<Output> find(const Files& files, const FindOptions& options, const FindLimits& limits) {
  Output result;
  if (options.file_type == FileType::directory) {  // the store holds no directories
    // Returning before compiling anything means that with "-type d" even a bad -name or --has is
    // never reported.
    result.out = text_stdout(std::string());
    return result;
  }

  std::optional<wm_glob::Glob> name_glob;
  if (options.name) {
    auto compiled = wm_glob::Glob::compile(*options.name, options.name_case_insensitive);
    if (!compiled.ok()) return std::move(compiled).error();
    name_glob = std::move(compiled).value();
  }
  std::vector<std::vector<json_pointer::Token>> has;
  for (const std::string& path : options.has) {
    auto pointer = dotted_to_pointer(path);
    // The error of dotted_to_pointer keeps its message behind the path as the user wrote it.
    if (!pointer.ok()) return Error("bad --has path '" + path + "': " + pointer.error().message());
    auto tokens = json_pointer::parse(*pointer);
    if (!tokens) return Error("bad --has path '" + path + "': not a JSON Pointer (a '~' is written '~0', a '/' in a key '~1')");
    has.push_back(std::move(*tokens));
  }
  std::vector<HasValueFilter> has_value;
  for (const auto& [path, glob] : options.has_value) {
    auto filter = compile_has_value(path, glob);
    if (!filter.ok()) return std::move(filter).error();
    has_value.push_back(std::move(filter).value());
  }

  // The deadline starts here, after compiling. With a zero budget the check before the first file
  // stops the search, but a store with no files still succeeds.
  const Deadline deadline = std::chrono::steady_clock::now() + limits.budget;
  const auto stopped = [&] {
    return Error("search stopped after " + std::to_string(limits.budget.count()) +
                 " ms: too costly for these documents; simplify the globs or narrow the search");
  };
  const bool reads_content = !has.empty() || !has_value.empty();
  // One parser is reused for every document. The elements it gives stay valid only until the next
  // parse, so each document's values are used up before moving on.
  dom::parser parser;
  auto selected = std::make_shared<std::vector<bool>>(files->size());
  size_t index = 0;
  for (const auto& [name, bytes] : *files) {
    const size_t at = index++;
    // Checked before each file, so even a find with no filters or only --has can stop.
    if (std::chrono::steady_clock::now() >= deadline) return stopped();
    if (name_glob) {
      const wm_glob::Match m = name_glob->matches_until(name, deadline);
      if (m == wm_glob::Match::out_of_time) return stopped();
      if (m == wm_glob::Match::no) continue;
    }
    if (reads_content) {
      dom::element root;
      // A document that does not parse is skipped whenever content is read, so broken.json is
      // listed only by finds that read no content.
      if (parser.parse(bytes.data(), bytes.size(), true).get(root) != simdjson::SUCCESS) continue;
      bool chosen = true;
      for (const auto& tokens : has) {
        const auto v = evaluate(root, tokens);
        if (!v || !present(*v)) {
          chosen = false;
          break;
        }
      }
      // This loop ends early once a filter has failed.
      for (size_t f = 0; chosen && f < has_value.size(); ++f) {
        bool any = false;
        // A single matching value is enough, so the break skips the rest.
        for (dom::element v : collect_values(root, has_value[f].segments)) {
          const wm_glob::Match m = value_matches(v, has_value[f].glob, deadline);
          if (m == wm_glob::Match::out_of_time) return stopped();
          if (m == wm_glob::Match::yes) {
            any = true;
            break;
          }
        }
        // A path that reaches no values, or no value that matches, rejects the file.
        chosen = any;
      }
      if (!chosen) continue;
    }
    (*selected)[at] = true;
  }
  // Names keeps the files and the selection alive until the reply's reader has taken the output.
  result.out = std::make_unique<Names>(files, std::move(selected), options.print_id);
  return result;
}

}  // namespace wm_commands
