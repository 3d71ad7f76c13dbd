// A local server written in Python (tests/data/*.py on local_server.py): it
// runs in a fresh directory, listens on 127.0.0.1, writes its port to
// <dir>/port and records JSON lines there; it ends when this object closes
// its standard input.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/json.hpp"
#include "support/process.hpp"
#include "testenv/test_env.hpp"

namespace testenv {

class ScriptServer {
 public:
  // Runs python3 tests/data/<script> <dir> <args...> and waits until it listens.
  ScriptServer(const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"python3", std::string(QUORVEL_SOURCE_DIR) + "/tests/data/" + script,
                                     dir_.path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    process::DetachedOptions options;
    options.stdin_pipe = true;  // the server ends when this pipe closes
    auto started = process::spawn_detached(argv, options);
    if (!started) {
      ADD_FAILURE() << "cannot start " << script << ": " << started.error().chain();
      return;
    }
    pipe_ = *started;
    for (int i = 0; i < 2000 && !std::filesystem::exists(dir_ / "port"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    port_ = read_file(dir_ / "port");
    if (port_.empty()) ADD_FAILURE() << script << " did not start";
  }
  ~ScriptServer() {
    if (pipe_ >= 0) ::close(pipe_);
  }
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  const TempDir& dir() const { return dir_; }
  const std::string& port() const { return port_; }

  // The JSON lines of <dir>/<name> so far, in order.
  std::vector<json::Value> records(const std::string& name = "requests.jsonl") const {
    std::vector<json::Value> out;
    const std::string log = read_file(dir_ / name);
    size_t start = 0;
    for (size_t nl = log.find('\n'); nl != std::string::npos; start = nl + 1, nl = log.find('\n', start)) {
      auto doc = json::parse(std::string_view(log).substr(start, nl - start));
      if (doc) out.push_back(std::move(doc->root));
    }
    return out;
  }

 private:
  TempDir dir_;  // first: the server starts in it
  int pipe_ = -1;
  std::string port_;
};

}  // namespace testenv
