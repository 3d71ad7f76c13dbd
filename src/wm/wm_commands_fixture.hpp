// A small snapshot for the workload query tests, and how their tables
// compare a command's result: every kind of JSON value
// (false, 0, "", [], {}, null, nested arrays), a long line, CJK text,
// combining marks and emoji, a document that is not JSON, and names that
// look like flags.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/error.hpp"
#include "wm/wm_commands.hpp"
#include "wm/wm_fs.hpp"

namespace wm_commands_fixture {

// api.json, 42 lines without a final newline: 2 id, 3 false, 4 0, 5 "",
// 6 [], 7 {}, 8 null, 9 port 3, 10 ratio 3.0, 11-14 wiki, 15 version,
// 16-27 outbound_calls (19 postgres-main, 24 redis), 28-37 nested arrays,
// 38 description, 39-41 "a/b" with "c~d".
inline constexpr const char* kApi = R"({
  "id": "api",
  "enabled": false,
  "replicas": 0,
  "owner": "",
  "tags": [],
  "labels": {},
  "note": null,
  "port": 3,
  "ratio": 3.0,
  "wiki": [
    {"url": "https://wiki.example/api"},
    {"url": "https://wiki.example/api-runbook"}
  ],
  "version": 2,
  "outbound_calls": [
    {
      "target": {
        "host": "postgres-main"
      }
    },
    {
      "target": {
        "host": "redis"
      }
    }
  ],
  "matrix": [
    [
      1,
      2
    ],
    [
      "x",
      ["deep"]
    ]
  ],
  "description": "Serves orders.\nHostname: api.internal",
  "a/b": {
    "c~d": "escaped"
  }
})";

// Line numbers of orders.json: 1 {, 2 id, 3 title (CJK), 4 owner (combining
// marks), 5 emoji, 6 enabled, 7 host, 8 long, 9 tags, 10 billing,
// 11 hostname-check, 12 ], 13 } and a final newline.
inline constexpr const char* kOrders =
    "{\n"
    "  \"id\": \"orders\",\n"
    "  \"title\": \"\xE6\xB3\xA8\xE6\x96\x87\xE3\x82\xB5\xE3\x83\xBC\xE3\x83\x93\xE3\x82\xB9\",\n"  // 注文サービス
    "  \"owner\": \"Zoe\xCC\x88 Cafe\xCC\x81\",\n"  // Zoë Café with combining marks
    "  \"emoji\": \"\xF0\x9F\x9A\x80 launch \xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB\",\n"  // 🚀 launch 👩‍💻
    "  \"enabled\": true,\n"
    "  \"host\": \"orders.internal\",\n"
    "  \"long\": \"0123456789012345678901234567890123456789\",\n"
    "  \"tags\": [\n"
    "    \"billing\",\n"
    "    \"hostname-check\"\n"
    "  ]\n"
    "}\n";

inline wm_commands::Files shared(wm_fs::WorkloadFiles files) {
  return std::make_shared<const wm_fs::WorkloadFiles>(std::move(files));
}

inline wm_commands::Files files() {
  return shared({
      {"-x.json", "{\n  \"id\": \"-x\",\n  \"enabled\": \"true\"\n}\n"},
      {"api.json", kApi},
      {"broken.json", "{\"id\": \"broken\", host\n"},
      {"orders.json", kOrders},
  });
}

using Args = std::vector<std::string>;

// What a command gives back: its output, or the argument error.
struct Expected {
  Expected(std::string o, std::string e = "", int x = 0) : out(std::move(o)), err(std::move(e)), exit(x) {}
  static Expected failure(std::string message) {
    Expected e("");
    e.error = std::move(message);
    return e;
  }
  std::string out;
  std::string err;
  int exit = 0;
  std::string error;  // non-empty: the command fails with this message
};

// A command's output made whole.
inline std::string out_of(const support::Result<wm_commands::Output>& got) { return wm_commands::whole(*got->out); }

inline void expect_run(const support::Result<wm_commands::Output>& got, const Expected& want, const Args& args) {
  std::string shown;
  for (const auto& a : args) shown += "[" + a + "]";
  if (!want.error.empty()) {
    ASSERT_FALSE(got.ok()) << shown;
    EXPECT_EQ(got.error().message(), want.error) << shown;
    return;
  }
  ASSERT_TRUE(got.ok()) << shown << ": " << got.error().chain();
  EXPECT_EQ(out_of(got), want.out) << shown;
  EXPECT_EQ(got->err, want.err) << shown;
  EXPECT_EQ(got->exit, want.exit) << shown;
}

}  // namespace wm_commands_fixture
