#include "cli/query_commands.hpp"

#include <charconv>
#include <filesystem>
#include <optional>

#include "query/query_tools.hpp"
#include "support/json.hpp"
#include "support/repo.hpp"
#include "support/stdio.hpp"

namespace cli {

namespace {

constexpr std::string_view kContextUsage = "usage: quorvel-code context <symbol> [--json] [--limit <n>] [--cwd <dir>]";
constexpr std::string_view kImpactUsage =
    "usage: quorvel-code impact <symbol|file> [--direction up|down] [--depth <n>] [--json] [--limit <n>] [--cwd <dir>]";
constexpr std::string_view kChangesUsage =
    "usage: quorvel-code changes [--staged | --base <ref>] [--json] [--limit <n>] [--cwd <dir>]";

CommandFailure usage(std::string_view usage_line, const std::string& why = {}) {
  std::string text = why.empty() ? std::string(usage_line) : why + "\n" + std::string(usage_line);
  return CommandFailure{support::Error(text), kUsageStatus, CommandFailure::Shown::alone};
}

// The flags every query command takes, and the ones it names, with values.
struct Parsed {
  std::vector<std::string> words;
  std::optional<std::string> cwd;
  bool json = false;
  std::vector<std::pair<std::string, std::string>> values;  // --flag value
  std::vector<std::string> switches;                       // --flag
};

support::Result<Parsed> parse(const std::vector<std::string>& args, std::initializer_list<std::string_view> with_value,
                              std::initializer_list<std::string_view> without_value) {
  Parsed p;
  bool words_only = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (words_only || !a.starts_with("--")) {
      p.words.push_back(a);
      continue;
    }
    if (a == "--") {
      words_only = true;
      continue;
    }
    std::string flag = a;
    std::optional<std::string> value;
    if (const size_t eq = a.find('='); eq != std::string::npos) {
      flag = a.substr(0, eq);
      value = a.substr(eq + 1);
    }
    const bool takes_value = flag == "--cwd" || flag == "--limit" ||
                             std::find(with_value.begin(), with_value.end(), flag) != with_value.end();
    if (takes_value) {
      if (!value) {
        if (i + 1 >= args.size()) return support::Error(flag + " needs a value");
        value = args[++i];
      }
      if (flag == "--cwd") {
        p.cwd = *value;
      } else {
        p.values.emplace_back(flag, *value);
      }
    } else if (flag == "--json" && !value) {
      p.json = true;
    } else if (!value && std::find(without_value.begin(), without_value.end(), flag) != without_value.end()) {
      p.switches.push_back(flag);
    } else {
      return support::Error("unknown flag: " + a);
    }
  }
  return p;
}

std::optional<int64_t> number(const std::string& text) {
  int64_t v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// Fills arguments from the parsed flags; a usage failure when a number is not one.
std::optional<CommandFailure> put_flags(const Parsed& p, nlohmann::json& arguments, std::string_view usage_line) {
  for (const auto& [flag, value] : p.values) {
    const std::string key = flag.substr(2);
    if (key == "limit" || key == "depth") {
      const auto n = number(value);
      if (!n || *n < 1) return usage(usage_line, flag + " must be a positive number: " + value);
      arguments[key] = *n;
    } else {
      arguments[key] = value;
    }
  }
  for (const auto& s : p.switches) arguments[s.substr(2)] = true;
  return std::nullopt;
}

CommandResult run_tool(std::string_view tool, const Parsed& p, const nlohmann::json& arguments,
                       std::string_view usage_line) {
  const std::filesystem::path dir = p.cwd ? std::filesystem::path(*p.cwd) : std::filesystem::current_path();
  repo::LocateOptions options;
  options.probe = repo::Probe::PathsWhereGitAgrees;
  const auto where = repo::locate(dir, options);
  if (!where) return CommandFailure{where.error()};
  // Left for the process's exit to free: a large graph takes a good part of
  // the answer's time to free piece by piece.
  auto* workspace = new query::Workspace(where->toplevel);
  const query::ToolAnswer answer = workspace->call(tool, arguments);
  if (answer.status == cli::kUsageStatus) return usage(usage_line, answer.text.substr(0, answer.text.find_last_not_of('\n') + 1));
  if (answer.status != 0) {
    std::string text = answer.text;
    while (text.ends_with('\n')) text.pop_back();
    const size_t first_end = text.find('\n');
    const std::string first = text.substr(0, first_end);
    const std::string rest = first_end == std::string::npos ? std::string() : text.substr(first_end + 1) + "\n";
    return CommandFailure{support::Error(first), answer.status, CommandFailure::Shown::after_command, rest};
  }
  stdio::write_stdout(p.json ? json::dump_pretty(answer.structured) + "\n" : answer.text);
  return 0;
}

}  // namespace

CommandResult cmd_context(const std::vector<std::string>& args) {
  auto p = parse(args, {}, {});
  if (!p) return usage(kContextUsage, p.error().chain());
  if (p->words.size() != 1) return usage(kContextUsage);
  nlohmann::json arguments{{"symbol", p->words[0]}};
  if (auto bad = put_flags(*p, arguments, kContextUsage)) return *bad;
  return run_tool("context", *p, arguments, kContextUsage);
}

CommandResult cmd_impact(const std::vector<std::string>& args) {
  auto p = parse(args, {"--direction", "--depth"}, {});
  if (!p) return usage(kImpactUsage, p.error().chain());
  if (p->words.size() != 1) return usage(kImpactUsage);
  nlohmann::json arguments{{"target", p->words[0]}};
  if (auto bad = put_flags(*p, arguments, kImpactUsage)) return *bad;
  return run_tool("impact", *p, arguments, kImpactUsage);
}

CommandResult cmd_changes(const std::vector<std::string>& args) {
  auto p = parse(args, {"--base"}, {"--staged"});
  if (!p) return usage(kChangesUsage, p.error().chain());
  if (!p->words.empty()) return usage(kChangesUsage, "unexpected argument: " + p->words[0]);
  nlohmann::json arguments = nlohmann::json::object();
  if (auto bad = put_flags(*p, arguments, kChangesUsage)) return *bad;
  return run_tool("changes", *p, arguments, kChangesUsage);
}

}  // namespace cli
