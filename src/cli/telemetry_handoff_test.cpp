#include "cli/telemetry_handoff.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>

#include "account/telemetry_event.hpp"
#include "testenv/telemetry_listener.hpp"
#include "testenv/test_env.hpp"

namespace {

using testenv::ScopedEnv;
using testenv::TempDir;

TEST(TelemetryHandoffTest, ChildInheritsNothingButItsInputAndOutlivesTheCaller) {
  testenv::TelemetryListener portal("stall");
  TempDir root;
  const char* path = std::getenv("PATH");
  ScopedEnv env({{"HOME", (root / "home").string()},
                 {"QUORVEL_HOME", std::nullopt},
                 {"QUORVEL_CONNECTOR_CONFIG", (root / "connector.json").string()},
                 {"PATH", std::string(QUORVEL_SOURCE_DIR) + "/tests/data/keychain:" + (path != nullptr ? path : "")},
                 {"FAKE_SECRET_TOOL_MODE", "none"},
                 {"QUORVEL_TELEMETRY_DISABLED", std::nullopt}});
  testenv::write_file(root / "connector.json",
                      R"({"connections":{"default":{"portalUrl":")" + portal.url() + R"(","accessToken":"t"}}})");

  // A descriptor the caller leaves open across the start, as a hook's
  // standard output is: the child must not hold it.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  telemetry::RawHookEvent event;
  event.cmd = "claude-hook";
  event.agent = "claude";
  event.cwd = "/";
  cli::start_telemetry_child(QUORVEL_BIN, telemetry::encode_raw_event(event));
  ::close(fds[1]);
  pollfd p{fds[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 3000), 1) << "the child holds the caller's descriptor";
  char c = 0;
  EXPECT_EQ(::read(fds[0], &c, 1), 0);
  ::close(fds[0]);

  // The child got the event and is still waiting for the stalled portal.
  ASSERT_TRUE(portal.wait_for_events(1));
  const auto events = portal.events();
  EXPECT_EQ(events[0]["event"], "request");
  EXPECT_EQ(events.size(), 1u);
}

}  // namespace
