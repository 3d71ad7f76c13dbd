// The MCP server's messages: one JSON-RPC 2.0 message in, at most one out.
// It answers the handshake, ping, and the graph's tools (listed from and run
// through the query engine's table of tools); it never answers a
// notification. Reading and writing the lines is mcp_stdio's.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "query/query_tools.hpp"
#include "support/error.hpp"
#include "support/json.hpp"

namespace mcp_server {

// The protocol revisions the server speaks, oldest first; the last is the
// one it answers a client asking for a revision it does not know.
inline constexpr std::array<std::string_view, 4> kProtocolRevisions = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                                       "2025-11-25"};

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// Which repository a tool call without a `repo` argument serves.
struct Options {
  // The directory the server started in; its repository is found at the
  // first tool call that needs it.
  std::filesystem::path start_dir;
  // A repository named at start (`--repo`), already checked to be enabled.
  std::optional<std::filesystem::path> repo;
  // How each repository's workspace is made (the lookup's knobs, watches).
  query::WorkspaceOptions workspace;
};

// The top level of the enabled repository that holds `dir`: errors say that
// dir is in no repository, or that its repository is not enabled and how to
// enable it.
support::Result<std::filesystem::path> enabled_repository(const std::filesystem::path& dir);

class Server {
 public:
  explicit Server(Options options);

  // The reply to one message line (no line end), as one line without its
  // "\n"; nothing for a notification or a response.
  std::optional<std::string> handle(std::string_view line);

  // The error reply to a line refused for its length.
  static std::string line_too_long(size_t max_bytes);

 private:
  json::Value initialize(const json::Value& params) const;
  json::Value list_tools() const;
  // The result of tools/call, or the JSON-RPC error that answers it instead.
  struct Answer {
    json::Value body;
    bool protocol_error = false;  // body is an error object, not a result
  };
  Answer call_tool(const json::Value& params);
  support::Result<query::Workspace*> workspace_for(const json::Value* repo_argument);

  Options options_;
  std::optional<std::filesystem::path> start_repo_;  // found at the first call
  std::map<std::filesystem::path, std::unique_ptr<query::Workspace>> workspaces_;
};

}  // namespace mcp_server
