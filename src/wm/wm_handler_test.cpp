#include "wm/wm_handler.hpp"

#include <gtest/gtest.h>

namespace {

// What a complete line asks for: a request, or the error answered as
// malformed (an empty line too).
TEST(WmHandler, RequestLinesBecomeRequestsOrTheReasonTheyAreMalformed) {
  struct Case {
    std::string line;
    bool too_long;
    std::optional<std::string> cmd;  // the request's, else why it is malformed
    std::string error;
  };
  const Case cases[] = {
      {"{\"cmd\":\"ping\"}\n", false, "ping", ""},
      {" {\"cmd\":\"__bad\"} \r\n", false, "__bad", ""},
      {" \t\n", false, std::nullopt, "the request line is empty"},
      {"\n", false, std::nullopt, "the request line is empty"},
      {"{\"args\":[]}\n", false, std::nullopt, "missing field `cmd` at line 1 column 11"},
      {"{\"cmd\":\"p\xFFng\"}\n", false, std::nullopt, "stream did not contain valid UTF-8"},
      {"", true, std::nullopt, "request line longer than 8 bytes"},
  };
  for (const auto& c : cases) {
    const auto request = wm_handler::parse_request_line(c.line, c.too_long, 8);
    if (c.cmd) {
      ASSERT_TRUE(request.ok()) << c.line;
      EXPECT_EQ(request->cmd, *c.cmd);
    } else {
      ASSERT_FALSE(request.ok()) << c.line;
      EXPECT_EQ(request.error().chain(), c.error);
    }
  }
}

// The lines told without taking memory are exactly those the full reader
// reads as a ping, status or shutdown in a plain form; every other line is
// left to the full reader, which answers it alike or as malformed.
TEST(WmHandler, QuickRequestsAreToldOnlyInPlainForms) {
  using wm_handler::Quick;
  const std::pair<std::string, Quick> cases[] = {
      {"{\"cmd\":\"ping\"}\n", Quick::ping},
      {"{\"cmd\":\"status\",\"args\":[],\"color\":false}\n", Quick::status},
      {" {\"color\":true, \"args\" : [\"a\", \"b\"], \"cmd\":\"shutdown\"}\r\n", Quick::shutdown},
      {"{\"cmd\":\"status\"}", Quick::status},
      {"{\"cmd\":\"ls\"}\n", Quick::none},
      {"{\"cmd\":\"ping\",\"x\":1}\n", Quick::none},            // another key
      {"{\"cmd\":\"ping\",\"cmd\":\"ping\"}\n", Quick::none},   // a key twice
      {"{\"cmd\":\"p\\u0069ng\"}\n", Quick::none},              // an escape
      {"{\"cmd\":\"ping\",\"args\":[1]}\n", Quick::none},       // not a string
      {"{\"cmd\":\"ping\",\"color\":null}\n", Quick::none},
      {"{\"cmd\":\"ping\"} x\n", Quick::none},                  // trailing text
      {"{\"cmd\":\"ping\",}\n", Quick::none},
      {"{\"cmd\":\"ping\",\"args\":[\"\xC3\xA9\"]}\n", Quick::none},  // not ASCII
      {"{}\n", Quick::none},
      {"", Quick::none},
  };
  for (const auto& [line, quick] : cases) {
    EXPECT_EQ(wm_handler::quick_request(line), quick) << line;
    const auto full = wm_handler::parse_request_line(line);
    if (quick != Quick::none) {
      ASSERT_TRUE(full.ok()) << line;
      EXPECT_EQ(full->cmd, quick == Quick::ping ? "ping" : quick == Quick::status ? "status" : "shutdown") << line;
    }
  }
}

// A quick reply is the same line as the one the reply cursor makes.
TEST(WmHandler, QuickRepliesAreTheRepliesOfTheFullRoad) {
  wm_fs::WorkloadFs store;
  for (const auto& [quick, cmd] : {std::pair{wm_handler::Quick::ping, "ping"}, std::pair{wm_handler::Quick::status, "status"},
                                   std::pair{wm_handler::Quick::shutdown, "shutdown"}}) {
    std::string line;
    wm_handler::append_quick_reply(quick, store, line);
    auto reply = wm_handler::reply_to(store, wm_protocol::Request{cmd, {}, false});
    std::string made;
    wm_reply::Scratch scratch;
    while (!reply.done()) reply.make(made, 7, scratch);
    EXPECT_EQ(line, made) << cmd;
  }
}

}  // namespace
