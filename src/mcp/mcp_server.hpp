// The MCP server's messages: one JSON-RPC 2.0 message in, at most one out.
// It answers the handshake, ping, and the graph's tools (listed from and run
// through the query engine's table of tools); it never answers a
// notification. Tool calls run one after the other on a thread of their
// own, so that the handshake, ping and the tool list are answered at once
// even while a first call loads a large index; a reply echoes its
// request's id exactly as sent. Reading and writing the lines is mcp_stdio's.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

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

// The top level of the enabled repository that holds `dir` (a linked
// worktree of an enabled repository counts as enabled): errors say that dir
// is in no repository, or that its repository is not enabled and how to
// enable it.
support::Result<std::filesystem::path> enabled_repository(const std::filesystem::path& dir);

class Server {
 public:
  // send takes a reply line (without its "\n") from the thread of tool calls.
  Server(Options options, std::function<void(std::string)> send);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The reply to one message line (no line end), as one line without its
  // "\n"; nothing for a notification or a response, and nothing yet for a
  // tool call, whose reply goes to send once it is answered.
  std::optional<std::string> handle(std::string_view line);

  // Waits until every tool call taken has been answered.
  void finish();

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
  void run_calls();

  Options options_;
  std::function<void(std::string)> send_;
  // Tool calls taken and not yet answered: the id and the params, in order.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<json::Value, json::Value>> calls_;
  bool closing_ = false;
  std::thread worker_;  // started at the first tool call
  std::optional<std::filesystem::path> start_repo_;  // found at the first call
  std::map<std::filesystem::path, std::unique_ptr<query::Workspace>> workspaces_;
};

}  // namespace mcp_server
