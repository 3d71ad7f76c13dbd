// A scripted local HTTP(S) server (tests/data/topology_server.py) for tests
// of the topology and schema fetches: routes are set per path, requests are
// recorded.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/json.hpp"
#include "support/process.hpp"
#include "testenv/test_env.hpp"

namespace testenv {

class TopologyServer {
 public:
  // With a certificate and key (PEM files) the server speaks TLS.
  explicit TopologyServer(std::optional<std::pair<std::string, std::string>> tls = std::nullopt) {
    set_routes(json::Value::object());
    std::vector<std::string> argv = {"python3", std::string(QUORVEL_SOURCE_DIR) + "/tests/data/topology_server.py",
                                     dir_.path().string()};
    if (tls) {
      argv.push_back(tls->first);
      argv.push_back(tls->second);
    }
    process::DetachedOptions options;
    options.stdin_pipe = true;  // the server ends when this pipe closes
    auto started = process::spawn_detached(argv, options);
    if (!started) {
      ADD_FAILURE() << "cannot start the server: " << started.error().chain();
      return;
    }
    pipe_ = *started;
    for (int i = 0; i < 2000 && !std::filesystem::exists(dir_ / "port"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    port_ = read_file(dir_ / "port");
    if (port_.empty()) ADD_FAILURE() << "the server did not start";
  }
  ~TopologyServer() {
    if (pipe_ >= 0) ::close(pipe_);
  }
  TopologyServer(const TopologyServer&) = delete;
  TopologyServer& operator=(const TopologyServer&) = delete;

  std::string url(const std::string& path, const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + port_ + path;
  }

  // routes: path -> {"status", "content_type", "headers", "body" | "body_size", "stall"}.
  void set_routes(const json::Value& routes) {
    const std::filesystem::path tmp = dir_ / "routes.json.tmp";
    write_file(tmp, json::dump(routes));
    std::filesystem::rename(tmp, dir_ / "routes.json");
  }
  void route(const std::string& path, const json::Value& spec) {
    auto doc = json::parse(read_file(dir_ / "routes.json"));
    json::Value routes = doc ? doc->root : json::Value::object();
    routes[path] = spec;
    set_routes(routes);
  }

  // Every request so far: {"request_line", "headers": [[name, value], ...]}.
  std::vector<json::Value> requests() const {
    std::vector<json::Value> out;
    const std::string log = read_file(dir_ / "requests.jsonl");
    size_t start = 0;
    for (size_t nl = log.find('\n'); nl != std::string::npos; start = nl + 1, nl = log.find('\n', start)) {
      auto doc = json::parse(std::string_view(log).substr(start, nl - start));
      if (doc) out.push_back(std::move(doc->root));
    }
    return out;
  }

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
  TempDir dir_;
  int pipe_ = -1;
  std::string port_;
};

}  // namespace testenv
