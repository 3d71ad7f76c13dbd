/*
 * Pins the exact pretty-printed meta.json for one record, then checks the fields that depend on
 * mode, n_changed and git_head.
 */
#include "index/build_meta.hpp"

#include <gtest/gtest.h>

namespace build_meta {
namespace {

TEST(BuildMeta, PrettyRecordWithZeroPaddedUtcTime) {
  // With built_at 0, the time must print as the epoch with zero-padded fields.
  BuildMeta meta{"proj", "./proj/", std::nullopt, "incremental-mtime", 0, 0};
  EXPECT_EQ(serialize_build_meta(meta),
            "{\n  \"cli_version\": \"0.20.0\",\n  \"repo_name\": \"proj\",\n  \"repo_root\": \"./proj/\",\n"
            "  \"git_head\": null,\n  \"engine\": \"cpp\",\n  \"incremental\": true,\n"
            "  \"mode\": \"incremental-mtime\",\n  \"n_changed\": 0,\n  \"built_at\": \"1970-01-01T00:00:00Z\"\n}");
  meta.mode = "full";
  // A negative count is written as is.
  meta.n_changed = -1;
  meta.git_head = "abc";
  const std::string full = serialize_build_meta(meta);
  EXPECT_NE(full.find("\"incremental\": false"), std::string::npos);
  EXPECT_NE(full.find("\"n_changed\": -1"), std::string::npos);
  EXPECT_NE(full.find("\"git_head\": \"abc\""), std::string::npos);
}

}  // namespace
}  // namespace build_meta
