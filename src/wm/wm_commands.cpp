/*
 * Serves the workload-file commands ls, read, find and grep. Each run_* function parses its
 * argument vector and hands the options to its command, which returns an Output. That Output holds
 * error text, an exit code and a Stdout that makes stdout lazily. Each Stdout class (Text,
 * Listing, Documents, Fields) holds the Files handle and a cursor; fill appends about `want` bytes
 * per call until done, and copy makes a second cursor at the same spot. read adds up the whole
 * output's size against reply_cap before any byte is made, so an oversized reply fails up front;
 * Fields then rebuilds each field value as it streams.
 */
#include "wm/wm_commands.hpp"

#include <algorithm>
#include <charconv>
#include <set>

#include "support/env.hpp"
#include "support/json.hpp"
#include "wm/json_pointer.hpp"

namespace wm_commands {

using support::Error;
using support::Result;
using wm_fs::WorkloadFiles;

namespace {

// A lone "-" is not a flag, so it goes through as a positional name; "-x" and "--x" are flags.
bool is_flag(std::string_view arg) { return arg.size() >= 2 && arg[0] == '-'; }

}  // namespace

// 24 bytes hold the 20 digits of the largest uint64_t, so to_chars cannot run out of room here.
void append_number(std::string& out, uint64_t n) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, static_cast<size_t>(end - digits));
}

// Each run_* function follows the same shape: a parse error is returned as is, and only parsed
// options reach the command.
Result<Output> run_ls(const Files& files, const std::vector<std::string>& args) {
  auto long_listing = parse_ls_args(args);
  if (!long_listing.ok()) return std::move(long_listing).error();
  return ls(files, *long_listing);
}

Result<Output> run_read(const Files& files, const std::vector<std::string>& args) {
  auto options = parse_read_args(args);
  if (!options.ok()) return std::move(options).error();
  return read(files, *options);
}

namespace {

// How long one find or grep may keep its thread: 1000 ms, or
// QUORVEL_WM_SEARCH_BUDGET_MS when set above 0 (tests on a loaded machine
// lift it, so that what they check does not hang on the machine's speed).
std::chrono::milliseconds search_budget() {
  // The default of 0 means "unset": any value above 0 replaces the grep default budget, which find
  // also uses.
  const uint64_t ms = env::count_or("QUORVEL_WM_SEARCH_BUDGET_MS", 0);
  return ms > 0 ? std::chrono::milliseconds(ms) : GrepLimits{}.budget;
}

}  // namespace

Result<Output> run_find(const Files& files, const std::vector<std::string>& args) {
  auto options = parse_find_args(args);
  if (!options.ok()) return std::move(options).error();
  return find(files, *options, FindLimits{search_budget()});
}

Result<Output> run_grep(const Files& files, const std::vector<std::string>& args, bool color) {
  auto options = parse_grep_args(args, color);
  if (!options.ok()) return std::move(options).error();
  GrepLimits limits;
  limits.budget = search_budget();
  return grep(files, *options, limits);
}

namespace {

// A text, then a static suffix.
class Text final : public Stdout {
 public:
  // text and suffix are views; owner_ is carried along so the memory they point into lives as long
  // as this stream and its copies.
  Text(std::shared_ptr<const void> owner, std::string_view text, std::string_view suffix)
      : owner_(std::move(owner)), text_(text), suffix_(suffix) {}
  // Example: text "abc", suffix "\n", want 2. The first call appends "ab" and returns. The next
  // call appends "c" (n=1 < want), then the whole suffix, so at_=4 and done holds. The suffix is
  // always appended whole, whatever is left of want.
  void fill(std::string& out, size_t want) override {
    if (at_ < text_.size()) {
      const size_t n = std::min(want, text_.size() - at_);
      out.append(text_.substr(at_, n));
      at_ += n;
      if (n >= want) return;
    }
    out.append(suffix_.substr(at_ - text_.size()));
    at_ = text_.size() + suffix_.size();
  }
  bool done() const override { return at_ == text_.size() + suffix_.size(); }
  std::unique_ptr<Stdout> copy() const override { return std::make_unique<Text>(*this); }

 private:
  std::shared_ptr<const void> owner_;
  std::string_view text_;
  std::string_view suffix_;
  size_t at_ = 0;
};

}  // namespace

std::unique_ptr<Stdout> text_stdout(std::shared_ptr<const void> owner, std::string_view text,
                                    std::string_view suffix) {
  return std::make_unique<Text>(std::move(owner), text, suffix);
}

std::unique_ptr<Stdout> text_stdout(std::string text) {
  // The view is taken from the heap string after it is moved into the shared_ptr, so it stays
  // valid however the stream is copied.
  auto owned = std::make_shared<const std::string>(std::move(text));
  const std::string_view view = *owned;
  return std::make_unique<Text>(std::move(owned), view, std::string_view());
}

std::string whole(Stdout& out) {
  std::string text;
  while (!out.done()) out.fill(text, kPieceBytes);
  return text;
}

// "alpha.json" gives "alpha"; a name without the extension comes back unchanged.
std::string_view workload_id(std::string_view file_name) {
  constexpr std::string_view kExt = ".json";
  if (file_name.ends_with(kExt)) file_name.remove_suffix(kExt.size());
  return file_name;
}

// The exact name wins: with both "a" and "a.json" present, "a" resolves to "a", and only otherwise
// to "a.json".
std::optional<std::string> resolve_name(const WorkloadFiles& files, std::string_view id) {
  if (files.count(std::string(id)) != 0) return std::string(id);
  std::string with_ext = std::string(id) + ".json";
  if (files.count(with_ext) != 0) return with_ext;
  return std::nullopt;
}

// Turns a dotted path into a JSON Pointer. ".a.b~c" gives "/a/b~0c", a path starting with "/" is
// taken as a pointer already, and "" gives "", the whole document. "~" is escaped before "/" is
// handled, so a literal "/" becomes "~1" and is never read back as "~0".
Result<std::string> dotted_to_pointer(std::string_view path) {
  if (path.empty()) return std::string();
  if (path == ".") return Error("'.' is not a field path \xE2\x80\x94 drop --field for the whole document");
  if (path[0] == '/') return std::string(path);
  if (path[0] == '.') path.remove_prefix(1);
  std::string pointer;
  size_t start = 0;
  while (true) {
    const size_t dot = path.find('.', start);
    // With no further dot, substr(start, npos) takes the rest of the path as the last segment.
    const std::string_view segment = path.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (segment.empty()) return Error("empty segment in dotted path (double dot, leading or trailing dot)");
    pointer += '/';
    for (char c : segment) {
      if (c == '~') {
        pointer += "~0";
      } else if (c == '/') {
        pointer += "~1";
      } else {
        pointer += c;
      }
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return pointer;
}

// Returns only whether -l was given. "--" is ignored like -1 and -a, so arguments after it are
// still checked as flags.
Result<bool> parse_ls_args(const std::vector<std::string>& args) {
  bool long_listing = false;
  for (const std::string& arg : args) {
    if (arg == "-l") {
      long_listing = true;
    } else if (arg == "-1" || arg == "-a" || arg == "--") {
      // accepted for muscle memory; no effect
    } else if (is_flag(arg)) {
      return Error("unknown flag '" + arg + "'");
    } else {
      return Error("unexpected positional argument '" + arg + "' (ls takes no positional)");
    }
  }
  return long_listing;
}

namespace {

// The file names, one a line, each after its size with -l.
class Listing final : public Stdout {
 public:
  // at_ is initialized after files_ by declaration order, so it iterates the map that the stored
  // handle refers to.
  Listing(Files files, bool long_listing)
      : files_(std::move(files)), long_listing_(long_listing), at_(files_->begin()) {}
  void fill(std::string& out, size_t want) override {
    const size_t start = out.size();
    // want is checked before each entry, so one call can pass want by up to one whole line. With
    // -l, a 123-byte file "w" gives "123\tw\n".
    for (; at_ != files_->end() && out.size() - start < want; ++at_) {
      if (long_listing_) {
        append_number(out, at_->second.size());
        out += '\t';
      }
      out += at_->first;
      out += '\n';
    }
  }
  bool done() const override { return at_ == files_->end(); }
  std::unique_ptr<Stdout> copy() const override { return std::make_unique<Listing>(*this); }

 private:
  Files files_;
  bool long_listing_;
  WorkloadFiles::const_iterator at_;
};

}  // namespace

Output ls(const Files& files, bool long_listing) {
  Output result;
  result.out = std::make_unique<Listing>(files, long_listing);
  return result;
}

// After "--", every argument is a name, even one starting with "-". A later -f or --field replaces
// an earlier one.
Result<ReadOptions> parse_read_args(const std::vector<std::string>& args) {
  if (args.empty()) return Error("missing workload name");
  ReadOptions options;
  bool names_only = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (names_only) {
      options.ids.push_back(arg);
    } else if (arg == "--") {
      names_only = true;
    } else if (arg == "-f" || arg == "--field") {
      if (i + 1 >= args.size()) return Error("flag '" + arg + "' requires a value");
      if (args[i + 1].empty()) return Error("flag '" + arg + "' requires a non-empty value");
      options.field = args[++i];
    } else if (arg.rfind("--field=", 0) == 0) {
      // 8 is the length of "--field=", so "--field=" with nothing after it is refused, as an empty
      // -f value is.
      if (arg.size() == 8) return Error("flag '--field=' requires a non-empty value");
      options.field = arg.substr(8);
    } else if (is_flag(arg)) {
      return Error("unknown flag '" + arg + "' (use `--` before a literal name that starts with '-')");
    } else {
      options.ids.push_back(arg);
    }
  }
  if (options.ids.empty()) return Error("missing workload name");
  return options;
}

Error reply_too_large(size_t cap, std::string_view narrower) {
  return Error("the reply would pass its cap of " + std::to_string(cap) + " bytes; " + std::string(narrower));
}

namespace {

// Whether output that ends with `last` (when `any` was written) needs a
// newline to end its line: every document or value ends its own line.
bool needs_newline(bool any, char last) { return !any || last != '\n'; }

// Whole documents, each ending its line.
class Documents final : public Stdout {
 public:
  // texts_ points at documents held in the snapshot that files_ refers to, in the order read wants
  // them.
  Documents(Files files, std::shared_ptr<const std::vector<const std::string*>> texts)
      : files_(std::move(files)), texts_(std::move(texts)) {}
  void fill(std::string& out, size_t want) override {
    const size_t start = out.size();
    // Example, want 10, documents "ab" and "c\n": "ab" is appended, then "\n" because its last
    // byte is 'b', then "c\n" with nothing added, giving "ab\nc\n". An empty document after output
    // that ends in '\n' adds nothing, and as the very first document it adds "\n".
    while (index_ < texts_->size() && out.size() - start < want) {
      const std::string& text = *(*texts_)[index_];
      if (at_ < text.size()) {
        const size_t n = std::min(want - (out.size() - start), text.size() - at_);
        out.append(text, at_, n);
        at_ += n;
        any_ = true;
        last_ = text[at_ - 1];
        // The document is not finished, so room ran out; the loop condition ends this call and the
        // next call resumes at at_.
        if (at_ < text.size()) continue;
      }
      if (needs_newline(any_, last_)) {
        out += '\n';
        any_ = true;
        last_ = '\n';
      }
      ++index_;
      at_ = 0;
    }
  }
  bool done() const override { return index_ == texts_->size(); }
  std::unique_ptr<Stdout> copy() const override { return std::make_unique<Documents>(*this); }

 private:
  Files files_;
  std::shared_ptr<const std::vector<const std::string*>> texts_;
  size_t index_ = 0;
  size_t at_ = 0;
  bool any_ = false;  // written so far, and its last byte
  char last_ = 0;
};

// One field of each of some documents: the value alone, or each of its
// lines after the workload's id when several were named.
struct FieldPlan {
  // pointer is the JSON Pointer from dotted_to_pointer; prefixed selects the "<id>: " line form.
  std::string pointer;
  bool prefixed = false;
  std::vector<const std::string*> names;  // the file names whose field has a value, in the order named
};

// The field's text in the document, when it has one: a string as it is,
// anything else as pretty JSON. The error, or nullopt for no field.
Result<std::optional<std::string>> field_text(const std::string& document, const std::string& pointer) {
  // The document is parsed whole on each call. A string value comes back without quotes; any other
  // value comes back as pretty JSON.
  auto doc = json::parse(document);
  if (!doc.ok()) return std::move(doc).error();
  const json::Value* value = json_pointer::evaluate(doc->root, pointer);
  if (value == nullptr) return std::optional<std::string>();
  return std::optional<std::string>(value->is_string() ? value->get<std::string>() : json::dump_pretty(*value));
}

class Fields final : public Stdout {
 public:
  Fields(Files files, std::shared_ptr<const FieldPlan> plan) : files_(std::move(files)), plan_(std::move(plan)) {}
  void fill(std::string& out, size_t want) override {
    const size_t start = out.size();
    while (index_ < plan_->names.size() && out.size() - start < want) {
      const std::string& name = *plan_->names[index_];
      if (!text_) {
        // Made once more as it was when the command ran: the snapshot does not change.
        auto made = field_text(files_->at(name), plan_->pointer);
        // read put in the plan only names whose field had a value, so the empty fallback is never
        // what read sized.
        text_ = std::make_shared<const std::string>(made.ok() && *made ? std::move(**made) : std::string());
      }
      const std::string& text = *text_;
      const size_t room = want - (out.size() - start);
      if (plan_->prefixed ? line_of(out, workload_id(name), text, room) : all_of(out, text, room)) {
        ++index_;
        text_.reset();
        at_ = 0;
        line_begun_ = false;
      }
    }
  }
  bool done() const override { return index_ == plan_->names.size(); }
  std::unique_ptr<Stdout> copy() const override { return std::make_unique<Fields>(*this); }

 private:
  // Writes on with the whole text, then ends its line; true once done.
  bool all_of(std::string& out, const std::string& text, size_t room) {
    // Example: text "x" with room 5 writes "x" and then "\n". Text "y\n" writes only "y\n", since
    // the line already ends.
    const size_t n = std::min(room, text.size() - at_);
    out.append(text, at_, n);
    at_ += n;
    if (n > 0) {
      any_ = true;
      last_ = text[at_ - 1];
    }
    if (at_ < text.size()) return false;
    if (needs_newline(any_, last_)) {
      out += '\n';
      any_ = true;
      last_ = '\n';
    }
    return true;
  }

  // Writes on with the text's lines, each after "<id>: " and ending its
  // line; true once done.
  bool line_of(std::string& out, std::string_view id, const std::string& text, size_t room) {
    const size_t start = out.size();
    while (at_ < text.size() && out.size() - start < room) {
      if (!line_begun_) {
        out += id;
        out += ": ";
        line_begun_ = true;
      }
      const size_t nl = text.find('\n', at_);
      const size_t end = nl == std::string::npos ? text.size() : nl + 1;
      // If the prefix alone used up the room, min keeps the subtraction from wrapping, so n is 0.
      // line_begun_ stays set, so the next fill does not write the prefix twice.
      const size_t n = std::min(end - at_, room - std::min(room, out.size() - start));
      out.append(text, at_, n);
      at_ += n;
      if (at_ < end) return false;
      // A last line without its own '\n' gets one, so every prefixed line ends its line.
      if (text[end - 1] != '\n') out += '\n';
      line_begun_ = false;
    }
    return at_ == text.size();
  }

  Files files_;
  std::shared_ptr<const FieldPlan> plan_;
  size_t index_ = 0;
  std::shared_ptr<const std::string> text_;  // the current document's field
  size_t at_ = 0;
  bool line_begun_ = false;  // its id written
  bool any_ = false;         // written so far, and its last byte (for the value alone)
  char last_ = 0;
};

}  // namespace

Result<Output> read(const Files& files, const ReadOptions& options, size_t reply_cap) {
  Output result;
  const auto missing = [&](const std::string& id) {
    result.err += "read: " + id + ": No such workload file\n";
    result.exit = 2;
  };
  const auto too_large = [&] {
    return reply_too_large(reply_cap, "read fewer workloads at once, or one field of them with --field");
  };
  // Each workload and each missing id once, in the order first named.
  std::set<std::string_view> seen_names;
  std::set<std::string_view> seen_missing;
  std::vector<std::pair<std::string_view, const std::string*>> wanted;  // (id, file name, or none)
  for (const std::string& id : options.ids) {
    const auto name = resolve_name(*files, id);
    const auto found = name ? files->find(*name) : files->end();
    // Duplicates are dropped by file name, so "a" and "a.json" naming one file print once. Missing
    // ids are dropped by the id as typed, and the set views point into files or options, which
    // outlive this loop.
    if (name ? seen_names.insert(found->first).second : seen_missing.insert(id).second) {
      wanted.emplace_back(id, name ? &found->first : nullptr);
    }
  }
  // The output's size so far and its last byte, as the output is made.
  size_t size = 0;
  char last = 0;
  // add follows the same newline rule as Documents and Fields, so size counts exactly the bytes
  // they will write.
  const auto add = [&](std::string_view text, bool end_line) {
    size += text.size();
    if (!text.empty()) last = text.back();
    if (end_line && needs_newline(size > 0, last)) {
      ++size;
      last = '\n';
    }
  };
  if (!options.field) {
    auto texts = std::make_shared<std::vector<const std::string*>>();
    for (const auto& [id, name] : wanted) {
      if (name == nullptr) {
        missing(std::string(id));
        continue;
      }
      const std::string& text = files->at(*name);
      // The +1 makes room for a newline even when the document already ends in one, so the check
      // is slightly stricter than the real size.
      if (size + text.size() + 1 > reply_cap) return too_large();
      add(text, true);
      texts->push_back(&text);
    }
    result.out = std::make_unique<Documents>(files, std::move(texts));
    return result;
  }

  const auto pointer = dotted_to_pointer(*options.field);
  if (!pointer.ok()) {
    // A bad path fails every id at once: empty stdout and exit 2.
    result.err = "read: bad --field path '" + *options.field + "': " + pointer.error().message() + "\n";
    result.exit = 2;
    result.out = text_stdout(std::string());
    return result;
  }
  auto plan = std::make_shared<FieldPlan>();
  plan->pointer = *pointer;
  // The count is of ids as given, duplicates and missing ones included, so "read a a -f x"
  // prefixes its lines though it prints one workload.
  plan->prefixed = options.ids.size() >= 2;
  // Each field is made here to know its size, and again as the output is made.
  for (const auto& [id_view, name] : wanted) {
    const std::string id(id_view);
    if (name == nullptr) {
      missing(id);
      continue;
    }
    // Invalid JSON or a missing field is reported for that id alone with exit 2, and the other ids
    // still print.
    auto text = field_text(files->at(*name), *pointer);
    if (!text.ok()) {
      result.err += "read: " + id + ": invalid JSON: " + text.error().chain() + "\n";
      result.exit = 2;
      continue;
    }
    if (!*text) {
      result.err += "read: " + id + ": no field '" + *options.field + "'\n";
      result.exit = 2;
      continue;
    }
    const std::string& value = **text;
    if (!plan->prefixed) {
      if (size + value.size() + 1 > reply_cap) return too_large();
      add(value, true);
    } else {
      const std::string_view prefix = workload_id(*name);
      for (size_t start = 0; start < value.size();) {
        const size_t nl = value.find('\n', start);
        const size_t end = nl == std::string::npos ? value.size() : nl + 1;
        // Each line costs its prefix, ": ", the line itself and at most one added newline; the
        // check comes before add so nothing is counted past the cap.
        if (size + prefix.size() + 2 + (end - start) + 1 > reply_cap) return too_large();
        add(prefix, false);
        add(": ", false);
        add(std::string_view(value).substr(start, end - start), true);
        start = end;
      }
    }
    plan->names.push_back(name);
  }
  result.out = std::make_unique<Fields>(files, std::move(plan));
  return result;
}

}  // namespace wm_commands
