// A scripted local HTTP(S) server (tests/data/topology_server.py) for tests
// of the topology and schema fetches: routes are set per path, requests are
// recorded.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/json.hpp"
#include "testenv/script_server.hpp"

namespace testenv {

class TopologyServer {
 public:
  // With a certificate and key (PEM files) the server speaks TLS.
  explicit TopologyServer(const std::optional<std::pair<std::string, std::string>>& tls = std::nullopt)
      : server_("topology_server.py", tls ? std::vector<std::string>{tls->first, tls->second}
                                          : std::vector<std::string>{}) {}

  std::string url(const std::string& path, const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + server_.port() + path;
  }

  // Answers requests for path (without the query) as `answer` says: "status",
  // "content_type", "headers", "body" or "body_size", "stall", "drip" and
  // "drip_ms", "hold".
  void route(const std::string& path, const json::Value& answer) {
    routes_[path] = answer;
    const std::filesystem::path tmp = server_.dir() / "routes.json.tmp";
    write_file(tmp, json::dump(routes_));
    std::filesystem::rename(tmp, server_.dir() / "routes.json");
  }

  // Lets the requests of routes that "hold" on `name` be answered.
  void release(const std::string& name) { write_file(server_.dir() / name, ""); }

  // Every request so far: {"request_line", "headers": [[name, value], ...]}.
  std::vector<json::Value> requests() const { return server_.records(); }

  // The value of a header of a recorded request, compared without case.
  static std::optional<std::string> header(const json::Value& request, const std::string& name) {
    for (const auto& h : request["headers"]) {
      if (h.size() != 2) continue;
      std::string n = h[0].get<std::string>();
      for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string want = name;
      for (char& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (n == want) return h[1].get<std::string>();
    }
    return std::nullopt;
  }

 private:
  ScriptServer server_;
  json::Value routes_ = json::Value::object();
};

}  // namespace testenv
