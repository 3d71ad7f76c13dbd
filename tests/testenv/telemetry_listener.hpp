// A local HTTP listener (tests/data/telemetry_listener.py) that records every
// request it gets, for tests of the usage telemetry.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/json.hpp"
#include "support/process.hpp"
#include "testenv/test_env.hpp"

namespace testenv {

class TelemetryListener {
 public:
  // mode: "ok" (200), "500", "redirect" (307) or "stall" (never answers).
  explicit TelemetryListener(const std::string& mode) {
    process::DetachedOptions options;
    options.stdin_pipe = true;  // the listener ends when this pipe closes
    auto started = process::spawn_detached(
        {"python3", std::string(QUORVEL_SOURCE_DIR) + "/tests/data/telemetry_listener.py", dir_.path().string(), mode},
        options);
    if (!started) {
      ADD_FAILURE() << "cannot start the listener: " << started.error().chain();
      return;
    }
    pipe_ = *started;
    for (int i = 0; i < 1000 && !std::filesystem::exists(dir_ / "port"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    port_ = read_file(dir_ / "port");
    if (port_.empty()) ADD_FAILURE() << "the listener did not start";
  }
  ~TelemetryListener() {
    if (pipe_ >= 0) ::close(pipe_);
  }
  TelemetryListener(const TelemetryListener&) = delete;
  TelemetryListener& operator=(const TelemetryListener&) = delete;

  std::string url() const { return "http://127.0.0.1:" + port_; }

  // Every recorded event so far, in order.
  std::vector<json::Value> events() const {
    std::vector<json::Value> out;
    const std::string log = read_file(dir_ / "requests.jsonl");
    size_t start = 0;
    for (size_t nl = log.find('\n'); nl != std::string::npos; start = nl + 1, nl = log.find('\n', start)) {
      auto doc = json::parse(std::string_view(log).substr(start, nl - start));
      if (doc) out.push_back(std::move(doc->root));
    }
    return out;
  }
  std::vector<json::Value> requests() const {
    std::vector<json::Value> out;
    for (auto& e : events()) {
      if (e["event"] == "request") out.push_back(std::move(e));
    }
    return out;
  }
  // Waits (at most about ten seconds) until n events are recorded.
  bool wait_for_events(size_t n) const {
    for (int i = 0; i < 1000; ++i) {
      if (events().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  TempDir dir_;
  int pipe_ = -1;
  std::string port_;
};

}  // namespace testenv
