#include "wm/wm_commands.hpp"

#include <set>

#include "support/env.hpp"
#include "support/json.hpp"
#include "wm/json_pointer.hpp"

namespace wm_commands {

using support::Error;
using support::Result;
using wm_fs::WorkloadFiles;

namespace {

bool is_flag(std::string_view arg) { return arg.size() >= 2 && arg[0] == '-'; }

void end_line(std::string& out) {
  if (out.empty() || out.back() != '\n') out += '\n';
}

}  // namespace

Result<CommandOutput> run_ls(const WorkloadFiles& files, const std::vector<std::string>& args) {
  auto long_listing = parse_ls_args(args);
  if (!long_listing.ok()) return std::move(long_listing).error();
  return ls(files, *long_listing);
}

Result<CommandOutput> run_read(const WorkloadFiles& files, const std::vector<std::string>& args) {
  auto options = parse_read_args(args);
  if (!options.ok()) return std::move(options).error();
  return read(files, *options);
}

namespace {

// How long one find or grep may keep its thread: 1000 ms, or
// QUORVEL_WM_SEARCH_BUDGET_MS when set above 0 (tests on a loaded machine
// lift it, so that what they check does not hang on the machine's speed).
std::chrono::milliseconds search_budget() {
  const uint64_t ms = env::count_or("QUORVEL_WM_SEARCH_BUDGET_MS", 0);
  return ms > 0 ? std::chrono::milliseconds(ms) : GrepLimits{}.budget;
}

}  // namespace

Result<CommandOutput> run_find(const WorkloadFiles& files, const std::vector<std::string>& args) {
  auto options = parse_find_args(args);
  if (!options.ok()) return std::move(options).error();
  return find(files, *options, FindLimits{search_budget()});
}

Result<CommandOutput> run_grep(const WorkloadFiles& files, const std::vector<std::string>& args, bool color) {
  auto options = parse_grep_args(args, color);
  if (!options.ok()) return std::move(options).error();
  GrepLimits limits;
  limits.budget = search_budget();
  return grep(files, *options, limits);
}

std::string_view workload_id(std::string_view file_name) {
  constexpr std::string_view kExt = ".json";
  if (file_name.ends_with(kExt)) file_name.remove_suffix(kExt.size());
  return file_name;
}

std::optional<std::string> resolve_name(const WorkloadFiles& files, std::string_view id) {
  if (files.count(std::string(id)) != 0) return std::string(id);
  std::string with_ext = std::string(id) + ".json";
  if (files.count(with_ext) != 0) return with_ext;
  return std::nullopt;
}

Result<std::string> dotted_to_pointer(std::string_view path) {
  if (path.empty()) return std::string();
  if (path == ".") return Error("'.' is not a field path \xE2\x80\x94 drop --field for the whole document");
  if (path[0] == '/') return std::string(path);
  if (path[0] == '.') path.remove_prefix(1);
  std::string pointer;
  size_t start = 0;
  while (true) {
    const size_t dot = path.find('.', start);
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

CommandOutput ls(const WorkloadFiles& files, bool long_listing) {
  CommandOutput result;
  for (const auto& [name, bytes] : files) {
    if (long_listing) {
      result.out += std::to_string(bytes.size());
      result.out += '\t';
    }
    result.out += name;
    result.out += '\n';
  }
  return result;
}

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

Result<CommandOutput> read(const WorkloadFiles& files, const ReadOptions& options, size_t reply_cap) {
  CommandOutput result;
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
  std::vector<std::pair<std::string_view, std::optional<std::string>>> wanted;  // (id, file name)
  for (const std::string& id : options.ids) {
    auto name = resolve_name(files, id);
    if (name ? seen_names.insert(files.find(*name)->first).second : seen_missing.insert(id).second) {
      wanted.emplace_back(id, std::move(name));
    }
  }
  if (!options.field) {
    for (const auto& [id, name] : wanted) {
      if (!name) {
        missing(std::string(id));
        continue;
      }
      const std::string& text = files.at(*name);
      if (result.out.size() + text.size() + 1 > reply_cap) return too_large();
      result.out += text;
      end_line(result.out);
    }
    return result;
  }

  const auto pointer = dotted_to_pointer(*options.field);
  if (!pointer.ok()) {
    result.err = "read: bad --field path '" + *options.field + "': " + pointer.error().message() + "\n";
    result.exit = 2;
    return result;
  }
  const bool prefixed = options.ids.size() >= 2;
  for (const auto& [id_view, name] : wanted) {
    const std::string id(id_view);
    if (!name) {
      missing(id);
      continue;
    }
    auto doc = json::parse(files.at(*name));
    if (!doc.ok()) {
      result.err += "read: " + id + ": invalid JSON: " + doc.error().chain() + "\n";
      result.exit = 2;
      continue;
    }
    const json::Value* value = json_pointer::evaluate(doc->root, *pointer);
    if (value == nullptr) {
      result.err += "read: " + id + ": no field '" + *options.field + "'\n";
      result.exit = 2;
      continue;
    }
    const std::string text = value->is_string() ? value->get<std::string>() : json::dump_pretty(*value);
    if (!prefixed) {
      if (result.out.size() + text.size() + 1 > reply_cap) return too_large();
      result.out += text;
      end_line(result.out);
      continue;
    }
    const std::string_view prefix = workload_id(*name);
    size_t start = 0;
    while (start < text.size()) {
      const size_t nl = text.find('\n', start);
      const size_t end = nl == std::string::npos ? text.size() : nl + 1;
      if (result.out.size() + prefix.size() + 2 + (end - start) + 1 > reply_cap) return too_large();
      result.out += prefix;
      result.out += ": ";
      result.out.append(text, start, end - start);
      end_line(result.out);
      start = end;
    }
  }
  return result;
}

}  // namespace wm_commands
