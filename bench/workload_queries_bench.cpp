// Generates a topology of workloads (pretty JSON, as the daemon holds them),
// writes it to a directory for ripgrep, and times `grep` and `find` on the
// in-memory map beside `rg` over the files. Prints one "key value" per line.
// Usage: workload_queries_bench <dir> [--workloads N] [--runs N] [--grep ARG...]
// With --grep, times only `grep` with the given arguments.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "support/process.hpp"
#include "wm/wm_commands.hpp"

namespace {

// A deterministic workload of about 10 kB.
std::string workload(size_t i, size_t count) {
  // Every field is computed only from i and count, so runs with the same --workloads produce
  // byte-identical files and map entries. For example, i = 14 gives team "team-14", tier 2, and
  // enabled false because 14 % 7 == 0.
  json::Value w = json::Value::object();
  const std::string id = "svc-" + std::to_string(i);
  w["id"] = id;
  w["name"] = "Service " + std::to_string(i);
  w["team"] = "team-" + std::to_string(i % 40);
  w["tier"] = static_cast<int>(i % 3);
  w["enabled"] = i % 7 != 0;
  w["description"] = "Handles the " + std::to_string(i) + "th slice of order traffic for the storefront; owns the " +
                     "reconciliation of payments and refunds across regions.";
  json::Value tags = json::Value::array();
  // Six tags, indexed (i*7+t) % 90, so workload 2 carries tag-14 through tag-19.
  for (size_t t = 0; t < 6; ++t) tags.push_back("tag-" + std::to_string((i * 7 + t) % 90));
  w["tags"] = tags;
  json::Value endpoints = json::Value::array();
  // Eighteen endpoints that alternate GET and POST, with timeouts rising by 50 from 250 to 1100
  // ms.
  for (size_t e = 0; e < 18; ++e) {
    json::Value ep = json::Value::object();
    ep["method"] = e % 2 == 0 ? "GET" : "POST";
    ep["path"] = "/v1/" + id + "/resource-" + std::to_string(e);
    ep["timeout_ms"] = 250 + static_cast<int>(e) * 50;
    ep["auth"] = json::Value{{"scheme", "bearer"}, {"scopes", json::Value::array({"read", "write"})}};
    endpoints.push_back(ep);
  }
  w["endpoints"] = endpoints;
  json::Value calls = json::Value::array();
  for (size_t c = 0; c < 30; ++c) {
    // The peer index is taken modulo count, so every target names a workload that exists. count
    // must be non-zero; main meets this by calling here only inside its loop over count.
    const size_t peer = (i * 31 + c * 17) % count;
    json::Value call = json::Value::object();
    // Only pairs with (i + c) % 97 == 0 call a database, which keeps postgres hosts rare for the
    // searches below. For i = 90, c = 7 and count 5000, peer is 2909, giving host postgres-4 on
    // port 8009.
    const bool db = (i + c) % 97 == 0;
    call["target"] = json::Value{{"host", db ? "postgres-" + std::to_string(peer % 5) : "svc-" + std::to_string(peer)},
                                 {"port", 8000 + static_cast<int>(peer % 100)}};
    call["protocol"] = c % 3 == 0 ? "grpc" : "http";
    call["retries"] = static_cast<int>(c % 4);
    calls.push_back(call);
  }
  w["outbound_calls"] = calls;
  json::Value env = json::Value::object();
  // Fifty environment entries make up much of each document's size.
  for (size_t e = 0; e < 50; ++e) env["VAR_" + std::to_string(e)] = "value-" + std::to_string((i + e) % 1000);
  w["env"] = env;
  return json::dump_pretty(w);
}

double millis_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

template <class F>
double median_ms(int runs, F&& f) {
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    const auto start = std::chrono::steady_clock::now();
    f();
    times.push_back(millis_since(start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: workload_queries_bench <dir> [--workloads N] [--runs N]\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  size_t count = 5000;
  int runs = 7;
  std::vector<std::string> grep_args;
  bool grep_only = false;
  // Once --grep is seen, every later argument, flags included, goes to grep unchanged. Unknown
  // arguments, and flags with no value after them, are ignored.
  for (int i = 2; i < argc; ++i) {
    if (grep_only) {
      grep_args.emplace_back(argv[i]);
    } else if (std::strcmp(argv[i], "--grep") == 0) {
      grep_only = true;
    } else if (std::strcmp(argv[i], "--workloads") == 0 && i + 1 < argc) {
      count = std::strtoul(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    }
  }
  // Each document is both written to disk and kept in the map under its file name, so rg and the
  // in-memory commands search the same bytes.
  wm_fs::WorkloadFiles documents;
  size_t bytes = 0;
  std::filesystem::create_directories(dir);
  for (size_t i = 0; i < count; ++i) {
    std::string doc = workload(i, count);
    const std::string name = "svc-" + std::to_string(i) + ".json";
    std::ofstream(dir / name, std::ios::binary) << doc;
    bytes += doc.size();
    documents.emplace(name, std::move(doc));
  }
  const auto files = std::make_shared<const wm_fs::WorkloadFiles>(std::move(documents));
  std::printf("workloads %zu\nmegabytes %.1f\n", files->size(), static_cast<double>(bytes) / 1e6);
  // A command's output, made whole as its reply is.
  const auto output = [](const support::Result<wm_commands::Output>& out) {
    // A failed command gives an empty string, which the callers below count as zero lines.
    return out.ok() ? wm_commands::whole(*out->out) : std::string();
  };
  if (grep_only) {
    std::string outcome;
    // Only the last run's outcome is kept: either the output size with the exit code, or the error
    // message.
    const double ms = median_ms(runs, [&] {
      const auto out = wm_commands::run_grep(files, grep_args, false);
      outcome = out.ok() ? std::to_string(output(out).size()) + " bytes, exit " + std::to_string(out->exit)
                         : "error: " + out.error().message();
    });
    std::printf("grep_ms %.1f\ngrep_outcome %s\n", ms, outcome.c_str());
    return 0;
  }

  struct Search {
    const char* key;
    std::string pattern;
  };
  // The regex form matches a key and its value on one pretty-printed line, as in `"host":
  // "postgres-N"`. Each search prints both timings and both line counts side by side, so the two
  // line counts can be compared.
  const Search searches[] = {{"literal", "postgres-3"}, {"regex", "\"host\": \"postgres-[0-4]\""}};
  for (const Search& s : searches) {
    size_t lines = 0;
    const double ours = median_ms(runs, [&] {
      // "--" keeps a pattern that starts with "-" from being read as a flag. Matching lines are
      // counted by their newlines.
      const std::string out = output(wm_commands::run_grep(files, {"-n", "--", s.pattern}, false));
      lines = static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
    });
    size_t rg_lines = 0;
    process::RunOptions options;
    options.cwd = dir.string();
    const double theirs = median_ms(runs, [&] {
      // rg runs inside the directory on ".", so it walks only the generated files, and --no-config
      // stops a user's rg settings from changing the result. The timing includes starting the
      // process. A failed run counts as zero lines.
      const auto out = process::run({"rg", "--no-config", "-n", "-e", s.pattern, "."}, options);
      rg_lines = out.ok() ? static_cast<size_t>(std::count(out->out.begin(), out->out.end(), '\n')) : 0;
    });
    std::printf("grep_%s_ms %.1f\nrg_%s_ms %.1f\ngrep_%s_lines %zu\nrg_%s_lines %zu\n", s.key, ours, s.key, theirs,
                s.key, lines, s.key, rg_lines);
  }

  size_t selected = 0;
  const double find_ms = median_ms(runs, [&] {
    // The query selects workloads by the host field of their outbound call targets, matched
    // against the postgres* glob. selected is the number of output lines.
    const std::string out = output(wm_commands::run_find(files, {"--has-value", "outbound_calls[].target.host=postgres*"}));
    selected = static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
  });
  std::printf("find_has_value_ms %.1f\nfind_selected %zu\n", find_ms, selected);
  return 0;
}
