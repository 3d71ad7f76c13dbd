/*
 * Tests for the JSON reader, the object reader and the writers, each run on a small input and
 * checked against the exact text or message expected. A failed parse yields an error whose chain
 * ends in "at line {l} column {c}", and most reader tests compare that whole string, so a change
 * to wording or to how bytes are counted breaks them. The writer tests compare output byte for
 * byte, and the release test builds trees large enough to matter. The tests share no state.
 */
#include "support/json.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include <cmath>
#include <limits>

namespace {

TEST(JsonParse, ReadsValuesAndKeepsKeyOrder) {
  auto doc = json::parse(" {\"b\":1,\"a\":[true,null,-2,1.5,\"x\\u00e9\\n\"],\"c\":{}} ");
  ASSERT_TRUE(doc.ok()) << doc.error().chain();
  EXPECT_EQ(json::dump(doc->root), "{\"b\":1,\"a\":[true,null,-2,1.5,\"x\xC3\xA9\\n\"],\"c\":{}}");
}

TEST(JsonParse, RejectsBadInputWithPositionAndNoQuote) {
  struct Case {
    std::string input;
    std::string message;
  };
  // The column is the last byte read, so empty input gives column 0. In the repeated key case,
  // byte 10 is the closing quote of the second "a". The "secret-token" and "hunter2" inputs check
  // that their text never shows up in the message.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"a\":1,\"a\":2}", "duplicate field `a` at line 1 column 10"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{\"secret-token\" 1}", "expected `:` at line 1 column 17"},
      {"\n\n  tru", "EOF while parsing a value at line 3 column 5"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"\xFF\"", "invalid UTF-8 in string at line 1 column 2"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"hunter2", "expected value at line 1 column 1"},
      {"[\"\xC3\xA9\xE2\x82\xAC\"] x", "trailing characters at line 1 column 11"},  // columns count bytes
  };
  for (const auto& c : cases) {
    auto doc = json::parse(c.input);
    ASSERT_FALSE(doc.ok()) << c.input;
    EXPECT_EQ(doc.error().chain(), c.message) << c.input;
  }
}

// Exactly 128 levels still parse. 100000 levels must fail with a message, not overflow the stack,
// and find is used because the message ends with a position.
TEST(JsonParse, DeepNestingIsAnErrorNotACrash) {
  EXPECT_TRUE(json::parse(std::string(128, '[') + std::string(128, ']')).ok());
  auto deep = json::parse(std::string(100000, '['));
  ASSERT_FALSE(deep.ok());
  EXPECT_NE(deep.error().message().find("recursion limit exceeded"), std::string::npos);
}

// In the default mode the largest u64 stays unsigned and the smallest i64 stays a signed integer.
// 1e-400 underflows to 0.0, and an integer beyond 64 bits becomes a double.
TEST(JsonParse, NumbersKeepTheirKind) {
  auto doc = json::parse("[18446744073709551615,-9223372036854775808,1e400x]");
  EXPECT_FALSE(doc.ok());
  doc = json::parse("[18446744073709551615,-9223372036854775808,1e-400,2.0,184467440737095516160]");
  ASSERT_TRUE(doc.ok()) << doc.error().chain();
  EXPECT_TRUE(doc->root[0].is_number_unsigned());
  EXPECT_TRUE(doc->root[1].is_number_integer());
  EXPECT_EQ(doc->root[2].get<double>(), 0.0);
  EXPECT_TRUE(doc->root[3].is_number_float());
  EXPECT_TRUE(doc->root[4].is_number_float());
}


// A user's document read to be written back: each number comes back as it
// was written; the ones the writer gives back anyway stay numbers to read.
TEST(JsonParse, NumbersAsWrittenComeBackByteForByte) {
  // kept_as_text is true just where the writer would not give the same bytes back. For example,
  // 1E3 would come back as 1000.0 and -0 as 0, while -0.0 is written back unchanged.
  struct Case {
    std::string text;
    bool kept_as_text;
  };
  const Case cases[] = {
      {"123456789012345678901234567890", true},
      {"-9223372036854775809", true},
      {"1e-400", true},
      {"1e400", true},
      {"-1E+400", true},
      {"1E3", true},
      {"1.50", true},
      {"-0", true},
      {"-0.0", false},
      {"0.1", false},
      {"30", false},
      {"-5", false},
      {"18446744073709551615", false},
      {"2.5e-7", false},
  };
  // Every case is joined into one array and nested in an object, to check that kept texts also
  // round-trip inside containers. In the pretty form they land at depth 2 with four spaces.
  std::string all = "[";
  for (const auto& c : cases) {
    auto doc = json::parse(c.text, json::Numbers::as_written);
    ASSERT_TRUE(doc.ok()) << c.text << ": " << doc.error().chain();
    EXPECT_EQ(json::dump(doc->root), c.text);
    EXPECT_EQ(json::number_text(doc->root).has_value(), c.kept_as_text) << c.text;
    EXPECT_EQ(doc->root.is_number(), !c.kept_as_text) << c.text;
    all += (all.size() > 1 ? "," : "") + c.text;
  }
  all += "]";
  auto doc = json::parse("{\"n\": " + all + "}", json::Numbers::as_written);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(json::dump(doc->root), "{\"n\":" + all + "}");
  EXPECT_NE(json::dump_pretty(doc->root).find("\"n\": [\n    123456789012345678901234567890,\n    -9223372036854775809,"),
            std::string::npos)
      << json::dump_pretty(doc->root);
  // Read as values, the same text gives doubles (and 1e400 is refused).
  EXPECT_EQ(json::dump(json::parse("[1E3,-0]")->root), "[1000.0,0]");
  EXPECT_FALSE(json::parse("1e400").ok());
  // A value of any other kind, binary here, is never a kept number.
  EXPECT_FALSE(json::number_text(json::Value::binary({1, 2})).has_value());
}
TEST(JsonObjectReader, TypedMembersWithPositions) {
  auto doc = json::parse("{\n  \"n\": -1,\n  \"s\": 5,\n  \"list\": [\"a\", 7],\n  \"z\": null\n}");
  ASSERT_TRUE(doc.ok());
  auto r = json::ObjectReader::open(*doc, doc->root, "struct Thing");
  ASSERT_TRUE(r.ok());
  auto n = r->opt_uint("n", UINT32_MAX, "u32");
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().chain(), "invalid value: integer, expected u32 at line 2 column 9");
  auto s = r->opt_string("s");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().chain(), "invalid type: integer, expected a string at line 3 column 8");
  auto list = r->opt_string_list("list");
  ASSERT_FALSE(list.ok());
  // The position is that of the bad element 7 (column 17), not that of the list.
  EXPECT_EQ(list.error().chain(), "invalid type: integer, expected a string at line 4 column 17");
  auto z = r->opt_string("z");
  ASSERT_TRUE(z.ok());
  EXPECT_FALSE(z->has_value());
  EXPECT_EQ(r->missing("exit").chain(), "missing field `exit` at line 6 column 1");

  auto arr = json::parse("[1]");
  auto not_obj = json::ObjectReader::open(*arr, arr->root, "struct Thing");
  ASSERT_FALSE(not_obj.ok());
  // An array is named "sequence", and the position is where the array ended.
  EXPECT_EQ(not_obj.error().chain(), "invalid type: sequence, expected struct Thing at line 1 column 3");
}

TEST(JsonWrite, EscapesOnlyWhatJsonRequires) {
  std::string out;
  json::append_string(out, std::string("q\"b\\\b\f\n\r\t\x01\x1f\x7f/\xC3\xA9", 15));
  EXPECT_EQ(out, "\"q\\\"b\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/\xC3\xA9\"");
}

TEST(JsonWrite, EscapesAtEveryPositionOfLongText) {
  // Every byte value at every offset of a long plain run matches a byte-by-byte escape.
  const auto expected = [](std::string_view s) {
    std::string out = "\"";
    for (const char ch : s) {
      const auto c = static_cast<unsigned char>(ch);
      char buf[8];
      if (c == '"' || c == '\\') {
        out += '\\';
        out += ch;
      } else if (c < 0x20) {
        const char* short_forms[] = {"\\b", "\\t", "\\n", nullptr, "\\f", "\\r"};
        if (c >= 8 && c <= 13 && short_forms[c - 8] != nullptr) {
          out += short_forms[c - 8];
        } else {
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        }
      } else {
        out += ch;
      }
    }
    return out + "\"";
  };
  for (int byte = 0; byte < 256; ++byte) {
    // Offsets on and beside multiples of 8 and 16, and the last bytes of the 50-byte text.
    for (size_t at : {0u, 5u, 7u, 8u, 15u, 16u, 22u, 31u, 32u, 40u, 47u, 48u, 49u}) {
      std::string s(50, 'a');
      s[at] = static_cast<char>(byte);
      std::string out;
      json::append_string(out, s);
      ASSERT_EQ(out, expected(s)) << byte << " at " << at;
      // The same byte again just after, and a text that ends with it.
      if (at + 1 < s.size()) s[at + 1] = static_cast<char>(byte);
      out.clear();
      json::append_string(out, s);
      ASSERT_EQ(out, expected(s)) << byte << " twice at " << at;
      out.clear();
      json::append_string(out, std::string_view(s).substr(0, at + 1));
      ASSERT_EQ(out, expected(s.substr(0, at + 1))) << byte << " ending at " << at;
    }
  }
}

TEST(JsonWrite, DoublesInShortestForm) {
  // 1e-5 is the last value in fixed form and 1.5e-7 takes an exponent. 1e15 stays fixed with ".0"
  // while 1e16 switches to exponent form.
  const std::pair<double, std::string> cases[] = {
      {1.0, "1.0"},          {0.0, "0.0"},        {0.95, "0.95"},          {0.5, "0.5"},
      {1.0 / 3.0, "0.3333333333333333"},          {-2.5, "-2.5"},          {100.0, "100.0"},
      {1e-5, "0.00001"},     {1.5e-7, "1.5e-7"},  {1e-7, "1e-7"},          {1e16, "1e16"},
      {1e15, "1000000000000000.0"},               {1.25e20, "1.25e20"},    {123456.789, "123456.789"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [d, want] : cases) {
    std::string out;
    json::append_double(out, d);
    EXPECT_EQ(out, want) << d;
  }
}

TEST(JsonWrite, PrettyFormUsesTwoSpaces) {
  // Empty arrays and objects stay "[]" and "{}" on one line, and nested members indent two more
  // spaces per level.
  json::Value v = json::Value::object();
  v["a"] = json::Value::array({1, "x"});
  v["b"] = json::Value::array();
  v["c"] = json::Value::object();
  v["d"] = json::Value::object({{"e", false}});
  EXPECT_EQ(json::dump_pretty(v),
            "{\n  \"a\": [\n    1,\n    \"x\"\n  ],\n  \"b\": [],\n  \"c\": {},\n  \"d\": {\n    \"e\": false\n  }\n}");
}

// A tree of any shape is freed from its own slots: deep (where freeing by
// recursion would overflow the stack), wide, and both, objects and arrays.
TEST(JsonRelease, FreesTreesOfEveryShapeAndLeavesNull) {
  struct Case {
    std::string name;
    json::Value tree;
  };
  // Each pass wraps the previous tree in a new array that also holds an integer. This gives 200000
  // levels, deep enough for freeing by recursion to overflow the stack.
  json::Value deep = "leaf";
  for (int i = 0; i < 200000; ++i) {
    json::Value outer = json::Value::array();
    outer.push_back(std::move(deep));
    outer.push_back(i);
    deep = std::move(outer);
  }
  json::Value wide = json::Value::object();
  // 1000 members, each a small nested mix of objects and arrays, for width.
  for (int i = 0; i < 1000; ++i) wide["k" + std::to_string(i)] = {{"a", {1, {{"b", "c"}}, json::Value::array()}}};
  // A scalar and an empty object check that release also leaves them null.
  Case cases[] = {{"scalar", 7}, {"empty", json::Value::object()}, {"deep", std::move(deep)}, {"wide", std::move(wide)}};
  for (Case& c : cases) {
    json::release(c.tree);
    EXPECT_TRUE(c.tree.is_null()) << c.name;
  }
  auto doc = json::parse("{\"a\":[1,{\"b\":[[],{}]}],\"c\":\"d\"}");
  ASSERT_TRUE(doc);
  // The moved tree is read through the shared pointer, which frees it when the test ends.
  const auto shared = json::share(std::move(doc->root));
  EXPECT_EQ(json::dump(*shared), "{\"a\":[1,{\"b\":[[],{}]}],\"c\":\"d\"}");
}

}  // namespace
