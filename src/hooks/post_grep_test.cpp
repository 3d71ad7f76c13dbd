/*
 * Checks read_post_grep_request on well-formed and malformed documents, and the exact text of
 * append_grep_match and append_metrics. The error cases compare whole messages, including line and
 * column, so a change to the reader's wording or to the record names in post_grep.cpp shows up
 * here.
 */
#include "hooks/post_grep.hpp"

#include <gtest/gtest.h>

namespace post_grep {
namespace {

TEST(PostGrepRequest, ReadsRequests) {
  // An empty object is a valid request with neither part present.
  auto empty = read_post_grep_request("{}");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->input);
  EXPECT_FALSE(empty->output);

  // Null parts count as absent, and an unknown key with nested values is skipped.
  auto nulls = read_post_grep_request(R"({"input":null,"output":null,"other":[1,{"x":2}]})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->input);
  EXPECT_FALSE(nulls->output);

  // Unknown keys inside "input" are ignored too, and a null lineNum leaves the second hit with
  // neither line number nor text.
  auto full = read_post_grep_request(
      R"({"input":{"path":"src","pattern":"foo","include":null,"x":1},)"
      R"("output":{"title":"t","matches":[{"path":"a.py","lineNum":3,"lineText":"x"},{"path":"b.py","lineNum":null}],)"
      R"("text":"a.py:3:x","metadata":{"k":[1,2]}}})");
  ASSERT_TRUE(full) << full.error().chain();
  EXPECT_EQ(full->input->path, "src");
  EXPECT_EQ(full->input->pattern, "foo");
  // A null "include" reads as absent, not as an empty string.
  EXPECT_EQ(full->input->include, std::nullopt);
  ASSERT_TRUE(full->output->matches);
  EXPECT_EQ(*full->output->matches,
            (std::vector<kg_lookup::GrepMatch>{{"a.py", 3, "x"}, {"b.py", std::nullopt, std::nullopt}}));
  // metadata comes back as the same JSON, compared through its compact dump.
  EXPECT_EQ(json::dump(*full->output->metadata), R"({"k":[1,2]})");

  // An empty matches array is present but empty, unlike an absent one; null metadata is absent.
  auto empty_list = read_post_grep_request(R"({"output":{"matches":[],"metadata":null}})");
  ASSERT_TRUE(empty_list);
  ASSERT_TRUE(empty_list->output->matches);
  EXPECT_TRUE(empty_list->output->matches->empty());
  EXPECT_FALSE(empty_list->output->metadata);
}

TEST(PostGrepRequest, RejectsMalformedRequests) {
  // Each column points at the last character of the offending value (46 is the 1 of -1, 11 the
  // closing bracket of "input":[]), or, for a missing field, at the closing brace of its object
  // (35).
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {R"({"output":{"matches":[{"path":"a","lineNum":-1}]}})", "invalid value: integer, expected u32 at line 1 column 46"},
      {R"({"output":{"matches":[{"lineNum":1}]}})", "missing field `path` at line 1 column 35"},
      {R"({"output":{"matches":[{"path":"a","lineNum":4294967296}]}})", "invalid value: integer, expected u32 at line 1 column 54"},
      {R"({"output":{"matches":[{"path":"a","lineNum":1.5}]}})", "invalid type: floating point, expected u32 at line 1 column 47"},
      {R"({"output":{"matches":[{"path":5}]}})", "invalid type: integer, expected a string at line 1 column 31"},
      {R"({"output":{"matches":{}}})", "invalid type: map, expected a sequence at line 1 column 23"},
      {R"({"output":{"text":1}})", "invalid type: integer, expected a string at line 1 column 19"},
      {R"({"input":[]})", "invalid type: sequence, expected struct PostGrepInputInput at line 1 column 11"},
      {R"({"output":"x"})", "invalid type: string, expected struct PostGrepInputOutput at line 1 column 13"},
      {R"([])", "invalid type: sequence, expected struct PostGrepInput at line 1 column 2"},
      {R"({"input":{},"input":{}})", "duplicate field `input` at line 1 column 19"},
      {R"({"output":{)", "EOF while parsing an object at line 1 column 11"},
  };
  for (const auto& c : cases) {
    auto r = read_post_grep_request(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

TEST(PostGrepRequest, WritesMatchesAndMetrics) {
  std::string out;
  // The quotes inside the path come out escaped, and absent lineNum and lineText are left out
  // altogether.
  append_grep_match(out, {"a \"b\".py", std::nullopt, std::nullopt});
  // Zero and the empty string are present values and so are written.
  append_grep_match(out, {"c.py", 0, ""});
  EXPECT_EQ(out, R"({"path":"a \"b\".py"}{"path":"c.py","lineNum":0,"lineText":""})");
  std::string m;
  // Default metrics give false and four zeros, with no repo_language key at all.
  append_metrics(m, kg_lookup::HookMetrics{});
  EXPECT_EQ(m, R"({"kg_applied":false,"files_surfaced":0,"relationship_callers":0,"relationship_callees":0,"relationship_imports":0})");
  m.clear();
  // The initializer order is repo_language, then files_surfaced and the caller, callee and import
  // counts, then kg_applied, as the expected text shows.
  append_metrics(m, kg_lookup::HookMetrics{"go", 4, 1, 2, 3, true});
  EXPECT_EQ(m, R"({"kg_applied":true,"files_surfaced":4,"relationship_callers":1,"relationship_callees":2,"relationship_imports":3,"repo_language":"go"})");
}

}  // namespace
}  // namespace post_grep
