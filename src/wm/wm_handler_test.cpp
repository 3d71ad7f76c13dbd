#include "wm/wm_handler.hpp"

#include <gtest/gtest.h>

namespace {

TEST(WmHandler, CommandOutputBecomesAReplyWithInvalidUtf8Replaced) {
  const auto r = wm_handler::to_response({"ok \xFF\n", "", 3});
  EXPECT_EQ(r.exit, 3);
  EXPECT_EQ(r.out, "ok \xEF\xBF\xBD\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(wm_protocol::encode_response(wm_handler::to_response({"", "bad \xC3", 1})),
            "{\"exit\":1,\"stdout\":\"\",\"stderr\":\"bad \xEF\xBF\xBD\"}");
}

}  // namespace
