/*
 * Runs the `mcp` command. It reads --help and --repo from the arguments and builds server options
 * for the working directory, or for an enabled repository named by --repo. It then hands standard
 * input to a line loop that passes each line to the server and sends replies through one writer on
 * standard output. The server is finished once that loop returns at the end of input.
 */
#include "cli/mcp_command.hpp"

#include <unistd.h>

#include <optional>

#include "cli/cli.hpp"
#include "hooks/kg_lookup_limits.hpp"
#include "mcp/mcp_server.hpp"
#include "mcp/mcp_stdio.hpp"
#include "support/stdio.hpp"

namespace cli {

namespace {

std::string mcp_usage() {
  std::string tools;
  // Joins the tool names with commas, so tools a, b and c give "a, b, c"; the first name gets no
  // separator because tools is still empty.
  for (const auto& t : query::tool_specs()) tools += (tools.empty() ? "" : ", ") + t.name;
  return "usage: quorvel-code mcp [--repo <dir>]\n"
         "  An MCP server on standard input and output: JSON-RPC 2.0 messages, one a line, each at most "
         "1048576 bytes\n"
         "  (a longer line is refused). Tools: " + tools + ". It serves the\n"
         "  repository of the working directory, or the enabled repository --repo names; a tool call's `repo`\n"
         "  argument names another enabled one. It ends at the end of its input.\n";
}

}  // namespace

CommandResult cmd_mcp(const std::vector<std::string>& args) {
  std::optional<std::string> repo;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") {
      stdio::write_stdout(mcp_usage());
      return 0;
    }
    // A trailing --repo with no value after it fails both tests and ends in the
    // unexpected-argument error below.
    if (args[i] == "--repo" && i + 1 < args.size()) {
      repo = args[++i];
    } else if (args[i].starts_with("--repo=")) {
      // 7 is the length of "--repo=", so "--repo=x" gives "x".
      repo = args[i].substr(7);
    } else {
      return CommandFailure{support::Error(std::string("unexpected argument: ") + args[i] + "\n" + mcp_usage()),
                            kUsageStatus};
    }
  }
  mcp_server::Options options;
  options.start_dir = fallback_dir();
  if (repo) {
    // The name is joined to the fallback directory, so a relative name is taken from there, while
    // an absolute path replaces it under std::filesystem's / rule.
    auto enabled = mcp_server::enabled_repository(options.start_dir / *repo);
    if (!enabled) return CommandFailure{enabled.error(), kUsageStatus};
    options.repo = *enabled;
  }
  // A server lives long: it learns what changed from the system's watches.
  options.workspace.watch_files = true;
  options.workspace.lookup = kg_lookup::LookupLimits::from_environment();
  mcp_stdio::LineWriter out(STDOUT_FILENO);
  // The server's own reply callback and serve below share the one writer out.
  mcp_server::Server server(std::move(options), [&](std::string reply) { out.send(std::move(reply)); });
  const size_t max_line = mcp_stdio::kMaxLineBytes;
  // Each line goes to server.handle, and a line longer than max_line gets the reply that
  // line_too_long builds instead.
  mcp_stdio::serve(
      STDIN_FILENO, out, max_line, [&](std::string_view line) { return server.handle(line); },
      [&] { return mcp_server::Server::line_too_long(max_line); });
  server.finish();
  return 0;
}

}  // namespace cli
