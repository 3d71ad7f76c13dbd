// The workload daemon's sync of a large topology from a mock file.
//   wm_sync_bench generate <file> [workloads]   writes a topology (default 5,000 workloads)
//   wm_sync_bench sync <file>                   one sync in a fresh store, then prints
//     "key value" lines: topology_bytes, workloads, sync_seconds, rss_before_bytes,
//     rss_after_bytes, peak_bytes, summary
// The sync reads config.json of QUORVEL_CACHE_DIR, which the script points at the file.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "support/json.hpp"
#include "wm/wm_fs.hpp"
#include "wm/wm_sync.hpp"

namespace {

// A status line of /proc/self/status in bytes ("VmRSS", "VmHWM").
size_t proc_status_bytes(const char* key) {
  // Lines look like "VmRSS:   1234 kB"; strtoull skips the spaces and stops at " kB", and the
  // count is turned into bytes. The colon in the prefix stops a key from matching a longer one
  // that starts with it, and a missing key gives 0.
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtoull(line.c_str() + prefix.size(), nullptr, 10) * 1024;
  }
  return 0;
}

// Joins n words drawn from the fixed list by the shared generator; n of 0 gives an empty string.
std::string words(std::mt19937_64& rng, int n) {
  static const char* const kWords[] = {"service", "handles", "orders",  "payments", "retries", "queue",   "cache",
                                       "events",  "stream",  "latency", "tenant",   "billing", "storage", "index"};
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += kWords[rng() % (sizeof kWords / sizeof kWords[0])];
  }
  return out;
}

// One workload of about 10 KB of compact JSON.
json::Value workload(std::mt19937_64& rng, int i, int total) {
  // Most of the size comes from the 240-word description and the 40 outbound calls below.
  const std::string id = "svc-" + std::to_string(i);
  json::Value w = json::Value::object();
  w["id"] = id;
  w["name"] = "Service " + std::to_string(i);
  w["languages"] = json::Value::array({"go", "python"});
  w["repo_path"] = "github.com/example/" + id;
  w["semantics"] = {{"description", words(rng, 240)}, {"domain", words(rng, 2)}};
  json::Value calls = json::Value::array();
  for (int c = 0; c < 40; ++c) {
    // Targets are drawn from all workloads, this one included, so total must be above zero.
    const int target = static_cast<int>(rng() % static_cast<uint64_t>(total));
    calls.push_back({{"target",
                      {{"workload", "svc-" + std::to_string(target)},
                       {"host", "svc-" + std::to_string(target) + ".internal"},
                       {"port", 8080 + c}}},
                     {"method", c % 2 ? "POST" : "GET"},
                     {"path", "/api/v1/" + words(rng, 1) + "/" + std::to_string(c)},
                     {"retries", static_cast<int>(rng() % 5)},
                     {"timeout_ms", 250.5 * static_cast<double>(c + 1)},
                     {"external", c == 0}});
  }
  w["outbound_calls"] = std::move(calls);
  w["deploy"] = {{"cluster", "prod-" + std::to_string(i % 7)},
                 {"namespace", "ns-" + std::to_string(i % 40)},
                 {"replicas", 3},
                 {"env", {{"LOG_LEVEL", "info"}, {"REGION", "eu-west-1"}, {"FEATURE", words(rng, 3)}}}};
  json::Value wiki = json::Value::array();
  for (int k = 0; k < 3; ++k)
    wiki.push_back({{"url", "https://wiki.example/" + id + "/" + std::to_string(k)}, {"title", words(rng, 6)}});
  w["wiki"] = std::move(wiki);
  json::Value issues = json::Value::array();
  for (int k = 0; k < 6; ++k)
    issues.push_back({{"key", "OPS-" + std::to_string(i * 10 + k)}, {"summary", words(rng, 12)}, {"status", "open"}});
  w["project_management"] = {{"jira_issues", std::move(issues)}};
  w["pagerduty"] = {{"service", id + "-oncall"}, {"escalation", words(rng, 4)}};
  return w;
}

int generate(const char* path, int total) {
  // A fixed seed gives the same file for the same total. One generator feeds every workload and
  // edge in order, so changing one draw shifts all the draws after it.
  std::mt19937_64 rng(42);
  // Workloads are appended to this hand-written frame one at a time, so only one workload's
  // json::Value exists at once while the text grows.
  std::string out =
      R"({"metadata":{"updated_at":"2026-01-01T00:00:00Z","source":"bench"},"version":"bench-1","workloads":[)";
  for (int i = 0; i < total; ++i) {
    if (i) out += ',';
    json::append_compact(out, workload(rng, i, total));
  }
  out += R"(],"edges":[)";
  // There are four edges per workload. from cycles through every id, so with 5,000 workloads svc-0
  // is the source of edges 0, 5000, 10000 and 15000; each target is random.
  for (int i = 0; i < total * 4; ++i) {
    if (i) out += ',';
    out += R"({"from":"svc-)" + std::to_string(i % total) + R"(","to":"svc-)" +
           std::to_string(rng() % static_cast<uint64_t>(total)) + R"(","kind":"calls"})";
  }
  out += "]}";
  std::ofstream f(path, std::ios::binary);
  f.write(out.data(), static_cast<std::streamsize>(out.size()));
  return f ? 0 : 1;
}

int sync(const char* path) {
  // The file is only sized here, opened at its end so that tellg gives its length; the sync reads
  // its input from the cache directory.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const auto bytes = static_cast<size_t>(in.tellg());
  in.close();
  wm_fs::WorkloadFs store;
  // Taken after the store exists and before the sync, so comparing it with rss_after shows what
  // the sync leaves resident. VmHWM is the process's peak since it started.
  const size_t rss_before = proc_status_bytes("VmRSS");
  const auto start = std::chrono::steady_clock::now();
  // Failure is checked only after the time is taken, and it exits with 1 without printing any
  // figures.
  auto summary = wm_sync::sync(store);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!summary) {
    std::fprintf(stderr, "sync failed: %s\n", summary.error().chain().c_str());
    return 1;
  }
  // The workloads figure is the number of files in the store's snapshot after the sync.
  std::printf(
      "topology_bytes %zu\nworkloads %zu\nsync_seconds %.3f\nrss_before_bytes %zu\nrss_after_bytes %zu\n"
      "peak_bytes %zu\nsummary %s\n",
      bytes, store.snapshot()->files.size(), seconds, rss_before, proc_status_bytes("VmRSS"),
      proc_status_bytes("VmHWM"), summary->c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The workload count defaults to 5,000; otherwise argv[3] is taken as atoi reads it.
  if (argc >= 3 && std::strcmp(argv[1], "generate") == 0)
    return generate(argv[2], argc >= 4 ? std::atoi(argv[3]) : 5000);
  if (argc >= 3 && std::strcmp(argv[1], "sync") == 0) return sync(argv[2]);
  std::fprintf(stderr, "usage: wm_sync_bench generate <file> [workloads] | sync <file>\n");
  return 2;
}
