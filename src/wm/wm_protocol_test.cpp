/*
 * Checks the protocol's text handling case by case: line_text's UTF-8 check and trimming, which
 * request objects parse and which fail with what message and position, and the exact bytes of
 * encoded replies.
 */
#include "wm/wm_protocol.hpp"

#include <gtest/gtest.h>

namespace {

TEST(WmProtocol, ReceivedLinesAreUtf8TextTrimmed) {
  struct Case {
    std::string line;
    std::optional<std::string> text;  // nullopt: not UTF-8
  };
  // The last two cases fail the UTF-8 check, so it rejects a line before any trimming is seen.
  const Case cases[] = {
      {"  {\"cmd\":\"ping\"}\t\r\n", "{\"cmd\":\"ping\"}"},
      {"\xC2\xA0 \xC3\xA9\n", "\xC3\xA9"},
      {" \n", ""},
      {"{\"cmd\":\"p\xFFng\"}\n", std::nullopt},
      {"\xC3", std::nullopt},
  };
  for (const auto& c : cases) {
    auto text = wm_protocol::line_text(c.line);
    if (!c.text) {
      ASSERT_FALSE(text.ok()) << c.line;
      // chain() gives the whole error text, so this compares the exact message.
      EXPECT_EQ(text.error().chain(), "stream did not contain valid UTF-8");
      continue;
    }
    ASSERT_TRUE(text.ok()) << c.line;
    EXPECT_EQ(*text, *c.text);
  }
}

TEST(WmProtocol, ValidRequests) {
  struct Case {
    std::string line;
    wm_protocol::Request want;
  };
  // The cases show keys in any order, an unknown key whose value is nested, whitespace between
  // tokens, and a JSON escape inside an argument decoded to its byte.
  const Case cases[] = {
      {R"({"cmd":"ping"})", {"ping", {}, false}},
      {R"({"cmd":"grep","args":["-n","x"],"color":true})", {"grep", {"-n", "x"}, true}},
      {R"({"color":false,"args":[],"cmd":"ls"})", {"ls", {}, false}},
      {R"({"cmd":"ping","extra":[1,{"a":null}]})", {"ping", {}, false}},
      {" {\"cmd\" : \"read\", \"args\":[\"\xC3\xA9\\n\"]}\t", {"read", {"\xC3\xA9\n"}, false}},
  };
  for (const auto& c : cases) {
    auto r = wm_protocol::parse_request(c.line);
    ASSERT_TRUE(r.ok()) << c.line << ": " << r.error().chain();
    EXPECT_EQ(r->cmd, c.want.cmd) << c.line;
    EXPECT_EQ(r->args, c.want.args) << c.line;
    EXPECT_EQ(r->color, c.want.color) << c.line;
  }
}

TEST(WmProtocol, InvalidRequestsNameWhatAndWhere) {
  struct Case {
    std::string line;
    std::string error;
  };
  // Columns count from 1 and mark the last character read when the fault is found. For example,
  // {"cmd":1} fails at column 8, the 1 itself, and {"args":[]} at column 11, its closing brace,
  // where the missing `cmd` is noticed. A duplicate key fails at the closing quote of its second
  // copy, and trailing text at its first character.
  const Case cases[] = {
      {R"({"args":[]})", "missing field `cmd` at line 1 column 11"},
      {R"({"cmd":1})", "invalid type: integer, expected a string at line 1 column 8"},
      {R"({"cmd":null})", "invalid type: null, expected a string at line 1 column 11"},
      {R"({"cmd":"ls","args":[1]})", "invalid type: integer, expected a string at line 1 column 21"},
      {R"({"cmd":"ls","args":"a"})", "invalid type: string, expected a sequence at line 1 column 22"},
      {R"({"cmd":"ls","args":null})", "invalid type: null, expected a sequence at line 1 column 23"},
      {R"({"cmd":"ls","color":"yes"})", "invalid type: string, expected a boolean at line 1 column 25"},
      {R"({"cmd":"ls","color":null})", "invalid type: null, expected a boolean at line 1 column 24"},
      {R"({"cmd":"ls","cmd":"ping"})", "duplicate field `cmd` at line 1 column 17"},
      {R"({"cmd":"ls"} {})", "trailing characters at line 1 column 14"},
      {R"(["ls"])", "invalid type: sequence, expected struct Request at line 1 column 6"},
      {"x", "expected value at line 1 column 1"},
      {R"({"cmd":"ls")", "EOF while parsing an object at line 1 column 11"},
  };
  for (const auto& c : cases) {
    auto r = wm_protocol::parse_request(c.line);
    ASSERT_FALSE(r.ok()) << c.line;
    // Each message is compared whole, so the wording of a type, duplicate or trailing-text error
    // is part of what the tests fix.
    EXPECT_EQ(r.error().chain(), c.error) << c.line;
  }
}

TEST(WmProtocol, ResponseLines) {
  struct Case {
    wm_protocol::Response response;
    std::string line;
  };
  const Case cases[] = {
      {{0, "pong", "", std::nullopt}, R"({"exit":0,"stdout":"pong"})"},
      {{2, "", "schema: no schema loaded\n", std::nullopt},
       R"({"exit":2,"stdout":"","stderr":"schema: no schema loaded\n"})"},
      {wm_protocol::error_response("unknown command: PING"), R"({"exit":2,"stdout":"","error":"unknown command: PING"})"},
      {{-1, "a\"\\\x01\xC3\xA9", "", std::nullopt}, "{\"exit\":-1,\"stdout\":\"a\\\"\\\\\\u0001\xC3\xA9\"}"},
  };
  // Only encoding is compared here; no reply is parsed back, and no newline is expected at the
  // end.
  for (const auto& c : cases) EXPECT_EQ(wm_protocol::encode_response(c.response), c.line);
}

}  // namespace
