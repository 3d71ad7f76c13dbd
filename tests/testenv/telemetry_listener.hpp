// A local HTTP listener (tests/data/telemetry_listener.py) that records every
// request it gets, for tests of the usage telemetry.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/json.hpp"
#include "testenv/script_server.hpp"

namespace testenv {

class TelemetryListener {
 public:
  // mode: "ok" (200), "500", "redirect" (307) or "stall" (never answers).
  explicit TelemetryListener(const std::string& mode) : server_("telemetry_listener.py", {mode}) {}

  std::string url() const { return "http://127.0.0.1:" + server_.port(); }

  // Every recorded event so far, in order.
  std::vector<json::Value> events() const { return server_.records(); }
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
  ScriptServer server_;
};

}  // namespace testenv
