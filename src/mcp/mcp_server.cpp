/*
 * Serves the code-graph tools over JSON-RPC 2.0, one message per line. handle() checks each line
 * and answers initialize, ping and tools/list at once, while a valid tools/call is queued for one
 * worker thread that runs the calls in arrival order and sends each reply through the send
 * callback. Each call goes to a query::Workspace for the starting repository, or for another
 * enabled repository named by the `repo` argument; workspaces are made on first use and only a few
 * are kept. finish(), which the destructor also runs, lets the worker drain its queue and joins
 * it.
 */
#include "mcp/mcp_server.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include "support/repo.hpp"
#include "support/state.hpp"
#include "support/text.hpp"
#include "support/version.hpp"

namespace mcp_server {

namespace fs = std::filesystem;

namespace {

// Repositories named by `repo` arguments whose indexes stay loaded at once,
// beside the one the server started in.
constexpr size_t kMaxOtherWorkspaces = 4;

std::string instructions() { return "Questions about this repository's code graph: " + query::tools_in_words() + "."; }

json::Value error_object(int code, std::string message) {
  json::Value e = json::Value::object();
  e["code"] = code;
  e["message"] = std::move(message);
  return e;
}

// member is "result" or "error"; the id goes back as given, and is null for errors that cannot
// name the request.
std::string reply_line(const json::Value& id, const char* member, json::Value body) {
  json::Value reply = json::Value::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = id;
  reply[member] = std::move(body);
  return json::dump(reply);
}

std::string error_line(const json::Value& id, int code, std::string message) {
  return reply_line(id, "error", error_object(code, std::move(message)));
}

// A tool's answer of failure: the command's message as the text.
json::Value tool_error(std::string message) {
  // A failing tool is reported as an ordinary result with isError set, not as a protocol error, so
  // the client reads the message as the tool's output.
  json::Value text = json::Value::object();
  text["type"] = "text";
  text["text"] = std::move(message);
  json::Value result = json::Value::object();
  result["content"] = json::Value::array({std::move(text)});
  result["isError"] = true;
  return result;
}

// The tools as tools/list lists them: the engine's specs, each input schema
// with the `repo` argument that picks another enabled repository.
const json::Value& tool_list() {
  // Built once, on the first call, from the engine's specs; a spec without an object schema gets
  // {"type": "object"}, and `repo` is added only where the spec has no property of that name.
  static const json::Value tools = [] {
    json::Value list = json::Value::array();
    for (const query::ToolSpec& described : query::tool_specs()) {
      json::Value input = described.input_schema;
      if (!input.is_object()) input = json::Value::object({{"type", "object"}});
      json::Value& properties = input["properties"];
      if (!properties.is_object()) properties = json::Value::object();
      if (!properties.contains("repo")) {
        properties["repo"] = json::Value::object(
            {{"type", "string"},
             {"description",
              "Path of another enabled repository to ask (default: the repository the server runs in)"}});
      }
      json::Value tool = json::Value::object();
      tool["name"] = described.name;
      tool["title"] = described.title;
      tool["description"] = described.description;
      tool["inputSchema"] = std::move(input);
      tool["outputSchema"] = described.output_schema;
      // Every tool only reads the index and the working tree. Codex calls a
      // tool so marked without asking first; any other it holds for the
      // user's approval, which `codex exec` refuses outright.
      tool["annotations"] = json::Value::object({{"readOnlyHint", true}, {"openWorldHint", false}});
      list.push_back(std::move(tool));
    }
    return list;
  }();
  return tools;
}

bool is_known_tool(std::string_view name) { return query::find_tool(name) != nullptr; }

// Finds the top of the git repository holding dir; a failure is passed on as the error.
support::Result<std::string> repository_top(const fs::path& dir) {
  repo::LocateOptions options;
  options.probe = repo::Probe::PathsWhereGitAgrees;
  auto found = repo::locate(dir, options);
  if (!found) return found.error();
  return found->toplevel;
}

// Whether a value may be a request's id: a string or a number, kept as written.
bool is_id(const json::Value& id) { return id.is_string() || id.is_number() || json::number_text(id).has_value(); }

// The work tree of the repository whose linked worktree top is, as git
// lists it first; nullopt for a main work tree or when git cannot tell.
std::optional<std::string> main_worktree_of(const std::string& top) {
  const auto listed = repo::run_git(top, {"worktree", "list", "--porcelain"});
  // Failing to run git, a signal or a nonzero exit all give nullopt.
  if (!listed || !listed->exited || listed->code != 0) return std::nullopt;
  constexpr std::string_view kPrefix = "worktree ";
  const std::string_view out = listed->out;
  if (!out.starts_with(kPrefix)) return std::nullopt;
  // The first record's path runs to the end of its line: for "worktree /a\n..." it is "/a". When
  // it normalizes to the same path as top, top is itself the main work tree.
  std::string main(out.substr(kPrefix.size(), out.find('\n') - kPrefix.size()));
  if (state::normalize_repo_path(main) == state::normalize_repo_path(top)) return std::nullopt;
  return main;
}

}  // namespace

// Accepts dir's repository when its normalized top is in the saved enabled list, or when it is a
// linked worktree whose main tree is; either way the worktree's own top is returned.
support::Result<fs::path> enabled_repository(const fs::path& dir) {
  auto top = repository_top(dir);
  if (!top) return top.error();
  const std::string normalized = state::normalize_repo_path(*top);
  const state::QuorvelState st = state::load();
  const auto enabled = [&](const std::string& path) {
    return std::find(st.enabledRepos.begin(), st.enabledRepos.end(), path) != st.enabledRepos.end();
  };
  if (enabled(normalized)) return fs::path(normalized);
  // A linked worktree shares its repository's hooks and registration; its
  // own index answers for it.
  if (const auto main = main_worktree_of(*top); main && enabled(state::normalize_repo_path(*main))) {
    return fs::path(normalized);
  }
  return support::Error("repository not enabled: " + normalized + ": run `quorvel-code enable` in it");
}

Server::Server(Options options, std::function<void(std::string)> send)
    : options_(std::move(options)), send_(std::move(send)) {}

Server::~Server() { finish(); }

void Server::finish() {
  {
    // closing_ is set under the lock so the worker's wait sees it; join then waits until every
    // queued call has been answered.
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void Server::run_calls() {
  for (;;) {
    std::pair<json::Value, json::Value> call;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return closing_ || !calls_.empty(); });
      // The queue is empty here only when closing, so calls still pending are answered before the
      // thread ends.
      if (calls_.empty()) return;
      call = std::move(calls_.front());
      calls_.pop_front();
    }
    // The tool runs outside the lock, so handle() can keep queueing calls meanwhile.
    Answer answer = call_tool(call.second);
    send_(reply_line(call.first, answer.protocol_error ? "error" : "result", std::move(answer.body)));
  }
}

std::string Server::line_too_long(size_t max_bytes) {
  return error_line(nullptr, kInvalidRequest,
                    "Invalid Request: message longer than " + std::to_string(max_bytes) + " bytes; skipped");
}

// Returns the line to send back at once, or nullopt when nothing is owed now: blank lines,
// notifications, responses, and tool calls whose reply the worker sends later.
std::optional<std::string> Server::handle(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find_first_not_of(" \t") == std::string_view::npos) return std::nullopt;
  // Numbers as written: an id of any size goes back exactly as it came.
  auto doc = json::parse(line, json::Numbers::as_written);
  if (!doc) return error_line(nullptr, kParseError, "Parse error: " + doc.error().chain());
  const json::Value& message = doc->root;
  if (message.is_array()) {
    return error_line(nullptr, kInvalidRequest, "Invalid Request: batches are not supported; send one message a line");
  }
  if (!message.is_object()) return error_line(nullptr, kInvalidRequest, "Invalid Request: not an object");

  const auto id_at = message.find("id");
  const bool has_id = id_at != message.end();
  const auto method_at = message.find("method");
  // A response to a request the server never sends, or a notification: no answer.
  if (has_id && method_at == message.end() && (message.contains("result") || message.contains("error"))) {
    return std::nullopt;
  }
  // Without an id the message is a notification and gets no answer, even when it is malformed.
  if (!has_id) return std::nullopt;
  const json::Value& id = *id_at;
  if (!is_id(id)) {
    return error_line(nullptr, kInvalidRequest, "Invalid Request: the id must be a string or a number");
  }
  const auto version_at = message.find("jsonrpc");
  if (version_at == message.end() || *version_at != "2.0") {
    return error_line(id, kInvalidRequest, "Invalid Request: jsonrpc must be \"2.0\"");
  }
  if (method_at == message.end() || !method_at->is_string()) {
    return error_line(id, kInvalidRequest, "Invalid Request: method must be a string");
  }
  const std::string& method = method_at->get_ref<const std::string&>();
  static const json::Value kNoParams = json::Value::object();
  const auto params_at = message.find("params");
  // Missing params count as an empty object.
  const json::Value& params = params_at == message.end() ? kNoParams : *params_at;
  if (!params.is_object()) return error_line(id, kInvalidParams, "Invalid params: params must be an object");

  if (method == "initialize") {
    const auto asked = params.find("protocolVersion");
    if (asked == params.end() || !asked->is_string()) {
      return error_line(id, kInvalidParams, "Invalid params: protocolVersion must be a string");
    }
    return reply_line(id, "result", initialize(params));
  }
  if (method == "ping") return reply_line(id, "result", json::Value::object());
  if (method == "tools/list") return reply_line(id, "result", list_tools());
  if (method == "tools/call") {
    // What is wrong with the call itself is said at once; the tool runs on
    // the thread of tool calls, in the order the calls came.
    const auto name_at = params.find("name");
    if (name_at == params.end() || !name_at->is_string()) {
      return error_line(id, kInvalidParams, "Invalid params: name must be a string");
    }
    if (!is_known_tool(name_at->get_ref<const std::string&>())) {
      return error_line(id, kInvalidParams, "Unknown tool: " + text::decode_lossy(name_at->get_ref<const std::string&>()));
    }
    if (const auto at = params.find("arguments"); at != params.end() && !at->is_null() && !at->is_object()) {
      return error_line(id, kInvalidParams, "Invalid params: arguments must be an object");
    }
    {
      std::lock_guard lock(mutex_);
      calls_.emplace_back(id, params);
      // The worker thread starts with the first tools/call; a server that gets none never starts
      // it.
      if (!worker_.joinable()) worker_ = std::thread([this] { run_calls(); });
    }
    wake_.notify_one();
    return std::nullopt;
  }
  return error_line(id, kMethodNotFound, "Method not found: " + text::decode_lossy(method));
}

json::Value Server::initialize(const json::Value& params) const {
  const std::string& asked = params["protocolVersion"].get_ref<const std::string&>();
  // The last known revision is the fallback when the client asks for one not in the list; a listed
  // revision is agreed as asked.
  std::string_view agreed = kProtocolRevisions.back();
  for (std::string_view known : kProtocolRevisions) {
    if (known == asked) agreed = known;
  }
  json::Value result = json::Value::object();
  result["protocolVersion"] = std::string(agreed);
  result["capabilities"] = json::Value::object({{"tools", json::Value::object({{"listChanged", false}})}});
  result["serverInfo"] = json::Value::object({{"name", "quorvel-code"}, {"version", std::string(version::kVersion)}});
  result["instructions"] = instructions();
  return result;
}

json::Value Server::list_tools() const { return json::Value::object({{"tools", tool_list()}}); }

Server::Answer Server::call_tool(const json::Value& params) {
  const auto name_at = params.find("name");
  if (name_at == params.end() || !name_at->is_string()) {
    return {error_object(kInvalidParams, "Invalid params: name must be a string"), true};
  }
  const std::string& name = name_at->get_ref<const std::string&>();
  if (!is_known_tool(name)) {
    return {error_object(kInvalidParams, "Unknown tool: " + text::decode_lossy(name)), true};
  }
  json::Value arguments = json::Value::object();
  if (const auto at = params.find("arguments"); at != params.end() && !at->is_null()) {
    if (!at->is_object()) return {error_object(kInvalidParams, "Invalid params: arguments must be an object"), true};
    arguments = *at;
  }
  std::optional<json::Value> repo_argument;
  // `repo` is taken out before the tool sees the arguments; a null repo means the default
  // repository.
  if (const auto at = arguments.find("repo"); at != arguments.end()) {
    if (!at->is_null()) repo_argument = *at;
    arguments.erase("repo");
  }
  auto workspace = workspace_for(repo_argument ? &*repo_argument : nullptr);
  if (!workspace) return {tool_error(workspace.error().chain()), false};

  query::ToolAnswer answer;
  try {
    // The arguments reach the engine as nlohmann JSON by dumping and parsing them again; a thrown
    // exception becomes a tool error naming the tool.
    answer = (*workspace)->call(name, nlohmann::json::parse(json::dump(arguments)));
  } catch (const std::exception& e) {
    return {tool_error(std::string(name) + " failed: " + e.what()), false};
  }
  // A nonzero status becomes a tool error, with the trailing newlines trimmed from its text.
  if (answer.status != 0) {
    std::string message = std::move(answer.text);
    while (!message.empty() && message.back() == '\n') message.pop_back();
    return {tool_error(std::move(message)), false};
  }
  json::Value text = json::Value::object();
  text["type"] = "text";
  text["text"] = std::move(answer.text);
  json::Value result = json::Value::object();
  result["content"] = json::Value::array({std::move(text)});
  result["structuredContent"] = std::move(answer.structured);
  result["isError"] = false;
  return {std::move(result), false};
}

support::Result<query::Workspace*> Server::workspace_for(const json::Value* repo_argument) {
  fs::path root;
  if (repo_argument != nullptr) {
    if (!repo_argument->is_string() || repo_argument->get_ref<const std::string&>().empty()) {
      return support::Error("repo must be the path of a repository");
    }
    // A relative path is read from the start directory; an absolute one replaces it, as
    // std::filesystem's / operator does.
    const fs::path named = options_.start_dir / repo_argument->get_ref<const std::string&>();
    auto enabled = enabled_repository(named);
    if (!enabled) return enabled.error();
    root = *enabled;
  } else if (options_.repo) {
    root = *options_.repo;
  } else {
    // The start repository is located on the first call that needs it and remembered after that.
    if (!start_repo_) {
      auto top = repository_top(options_.start_dir);
      if (!top) return top.error();
      start_repo_ = fs::path(*top);
    }
    root = *start_repo_;
  }
  auto found = workspaces_.find(root);
  if (found == workspaces_.end()) {
    const fs::path home_root = options_.repo ? *options_.repo : start_repo_.value_or(fs::path());
    // Keeps at most kMaxOtherWorkspaces + 1 workspaces: at 5 entries, the first one in the map's
    // order that is not the home repository is dropped, and the new one makes 5 again.
    if (workspaces_.size() > kMaxOtherWorkspaces) {
      for (auto it = workspaces_.begin(); it != workspaces_.end(); ++it) {
        if (it->first != home_root) {
          workspaces_.erase(it);
          break;
        }
      }
    }
    found = workspaces_.emplace(root, std::make_unique<query::Workspace>(root, options_.workspace)).first;
  }
  return found->second.get();
}

}  // namespace mcp_server
