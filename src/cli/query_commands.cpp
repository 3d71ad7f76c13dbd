/*
 * Runs the graph query tools as commands. parse turns the words and flags into a JSON arguments
 * object, guided by the tool's input schema. run_tool finds the repository from --cwd or the
 * current directory, builds a Workspace on its top level and calls the tool by name. It prints the
 * answer's text or, with --json, its structured part pretty-printed. A usage status, from parsing
 * or from the tool, becomes a usage failure carrying the tool's usage line; any other nonzero
 * status becomes a failure whose first line is the message and whose remaining lines are shown
 * after the command.
 */
#include "cli/query_commands.hpp"

#include <charconv>
#include <filesystem>
#include <optional>

#include "hooks/kg_lookup_limits.hpp"
#include "query/query_tools.hpp"
#include "support/json.hpp"
#include "support/repo.hpp"
#include "support/stdio.hpp"

namespace cli {

namespace {

// With a reason, the reason comes first and the usage line follows on its own line; an empty
// reason gives the usage line alone.
CommandFailure usage(std::string_view usage_line, const std::string& why = {}) {
  std::string text = why.empty() ? std::string(usage_line) : why + "\n" + std::string(usage_line);
  return CommandFailure{support::Error(text), kUsageStatus, CommandFailure::Shown::alone};
}

// The whole text must be a decimal int64: "12x", "" and "+3" fail, as does a value out of range,
// reported through ec.
std::optional<int64_t> number(const std::string& text) {
  int64_t v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// The tool's arguments from the command's words and flags: one flag for
// each argument of its input schema (a switch for a boolean, a value for
// the others), the word for the argument the table names; --json and --cwd
// are the command's own.
struct Parsed {
  nlohmann::json arguments = nlohmann::json::object();
  std::optional<std::string> cwd;
  bool json = false;
};

// For example, with an integer property depth and a word argument, ["f", "--depth", "3", "--json"]
// gives {<word argument>: "f", "depth": 3} with json set. "--" makes every later argument a word,
// even one starting with "--".
support::Result<Parsed, CommandFailure> parse(const query::ToolSpec& tool, const std::vector<std::string>& args) {
  const std::string_view usage_line = tool.command_usage;
  const auto& properties = tool.input_schema["properties"];
  Parsed p;
  std::vector<std::string> words;
  bool words_only = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (words_only || !a.starts_with("--")) {
      words.push_back(a);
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
    const std::string key = flag.substr(2);
    if (flag == "--json" && !value) {
      p.json = true;
      continue;
    }
    // The word argument is left out of the known flags, so it can be given only as the positional
    // word, never as a flag too.
    const bool known = key != tool.command_word_argument && properties.contains(key);
    const std::string type = known ? properties[key].value("type", "") : "";
    // A boolean is only ever a bare switch: "--flag=true" for a boolean falls through to the
    // unknown-flag error below.
    if (known && type == "boolean" && !value) {
      p.arguments[key] = true;
      continue;
    }
    // --cwd is accepted whatever the schema holds; "--json=x" is treated like any other flag and
    // is unknown unless the schema has a json property.
    if (flag != "--cwd" && (!known || type == "boolean")) return usage(usage_line, "unknown flag: " + a);
    if (!value) {
      if (i + 1 >= args.size()) return usage(usage_line, flag + " needs a value");
      value = args[++i];
    }
    if (flag == "--cwd") {
      p.cwd = *value;
    } else if (type == "integer") {
      const auto n = number(*value);
      // Integers must be at least 1, so zero and negative values are usage errors, not tool
      // errors.
      if (!n || *n < 1) return usage(usage_line, flag + " must be a positive number: " + *value);
      p.arguments[key] = *n;
    } else {
      p.arguments[key] = *value;
    }
  }
  if (tool.command_word_argument.empty()) {
    if (!words.empty()) return usage(usage_line, "unexpected argument: " + words[0]);
  } else {
    // No word or more than one word gives the bare usage line with no reason.
    if (words.size() != 1) return usage(usage_line);
    p.arguments[tool.command_word_argument] = words[0];
  }
  return p;
}

CommandResult run_tool(std::string_view name, const std::vector<std::string>& args) {
  const query::ToolSpec* tool = query::find_tool(name);
  auto p = parse(*tool, args);
  if (!p) return p.error();
  const std::filesystem::path dir = p->cwd ? std::filesystem::path(*p->cwd) : std::filesystem::current_path();
  repo::LocateOptions options;
  options.probe = repo::Probe::PathsWhereGitAgrees;
  const auto where = repo::locate(dir, options);
  if (!where) return CommandFailure{where.error()};
  query::WorkspaceOptions workspace_options;
  workspace_options.lookup = kg_lookup::LookupLimits::from_environment();
  // Left for the process's exit to free: a large graph takes a good part of
  // the answer's time to free piece by piece.
  auto* workspace = new query::Workspace(where->toplevel, workspace_options);
  const query::ToolAnswer answer = workspace->call(name, p->arguments);
  if (answer.status == cli::kUsageStatus) {
    // Trailing line feeds of the tool's text are cut so that the reason ends right before the
    // usage line.
    return usage(tool->command_usage, answer.text.substr(0, answer.text.find_last_not_of('\n') + 1));
  }
  if (answer.status != 0) {
    std::string text = answer.text;
    while (text.ends_with('\n')) text.pop_back();
    // For example, "no such symbol\nhint a\n\n" gives the message "no such symbol" and the rest
    // "hint a\n".
    const size_t first_end = text.find('\n');
    const std::string first = text.substr(0, first_end);
    const std::string rest = first_end == std::string::npos ? std::string() : text.substr(first_end + 1) + "\n";
    return CommandFailure{support::Error(first), answer.status, CommandFailure::Shown::after_command, rest};
  }
  // --json prints the structured answer with a final line feed; otherwise the text is printed
  // exactly as the tool returned it.
  stdio::write_stdout(p->json ? json::dump_pretty(answer.structured) + "\n" : answer.text);
  return 0;
}

}  // namespace

// Each command passes its own name, which is both the tool looked up and the tool called.
CommandResult cmd_context(const std::vector<std::string>& args) { return run_tool("context", args); }
CommandResult cmd_impact(const std::vector<std::string>& args) { return run_tool("impact", args); }
CommandResult cmd_changes(const std::vector<std::string>& args) { return run_tool("changes", args); }

}  // namespace cli
