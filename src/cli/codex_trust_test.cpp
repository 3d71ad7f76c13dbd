/*
 * Checks the Codex trust code from hash to file. Hashes are compared with fixed digests, and entry
 * selection is traced through a hooks document whose items must mostly be skipped. Config text is
 * checked case by case for adding and taking out trust tables, including the rule that taking out
 * undoes adding byte for byte. The last test runs upsert and remove on real files in a temporary
 * directory and checks that each writes only when the text changes.
 */
#include "cli/codex_trust.hpp"

#include <gtest/gtest.h>

#include "testenv/test_env.hpp"

namespace codex_trust {
namespace {

// The hashes below are the ones Codex itself reports for these hooks.
TEST(CodexTrust, HashOfAHookItem) {
  // Each row holds the four inputs of codex_hook_hash and the full "sha256:" string it must
  // return.
  struct Case {
    std::string event;
    std::optional<std::string> matcher;
    std::string command;
    uint64_t timeout;
    std::string hash;
  } cases[] = {
      {"post_tool_use", "Bash", "'/opt/tools/quorvel-code' codex-hook", 30,
       "sha256:d9545f548b29924776a3de105d8b4f7bf691964a7dcdacb2d09f8ecc54b68e2f"},
      {"post_tool_use", std::nullopt, "x", 30, "sha256:ecf440570ff0702b1d61cd2204cb0017569c0aef179c9c995a48afc123271a79"},
      {"post_tool_use", "Bash", "x", 600, "sha256:77cba839c4b837674250a9b4a1fc7e1fc7b58ee987103a1d6536085addedb6f6"},
      {"pre_tool_use", "Bash", "x", 30, "sha256:917629f2f8a01fc933320ff374bee6b87bac6821bcd00d86ce747c1120168fcf"},
      // Text other than ASCII goes in as it is, control characters escaped.
      {"post_tool_use", "Bash", "'/opt/caf\xC3\xA9 t\xC3\xB6ols/it'\\''s/quorvel-code' codex-hook\t\x01", 30,
       "sha256:f4d8a4125d8b03f8ab7162f346b05db5b8ed75f6f0ccdbf00f8f52785fd2a1bf"},
  };
  // Streaming the command names the failing row, since several rows share their event and matcher.
  for (const auto& c : cases) EXPECT_EQ(codex_hook_hash(c.event, c.matcher, c.command, c.timeout).value(), c.hash) << c.command;
}

TEST(CodexTrust, EntriesForTheItemsOfACommand) {
  const std::string ours = "'/opt/q' codex-hook";
  // Traced: PreToolUse is never read; "junk" is group 0, skipped yet still counted; group 1's
  // command is not ours; group 2 item 1 gives 2:1 with timeout 30; group 3 item 0 gives 3:0 with
  // no matcher and the default 600; its item 1 has a statusMessage key, so it is left out.
  const auto doc = json::parse(R"({"hooks":{
    "PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"'/opt/q' codex-hook"}]}],
    "PostToolUse":[
      "junk",
      {"matcher":"Grep","hooks":[{"type":"command","command":"other"}]},
      {"matcher":"Bash","hooks":[{"type":"command","command":"other"},{"type":"command","command":"'/opt/q' codex-hook","timeout":30}]},
      {"hooks":[{"type":"command","command":"'/opt/q' codex-hook"},
                {"type":"command","command":"'/opt/q' codex-hook","statusMessage":"not as written"}]}]}})");
  ASSERT_TRUE(doc);
  // The path is already absolute and normal, so the key prefix keeps it unchanged.
  const auto entries = codex_trust_entries(doc->root, "/h/.codex/hooks.json", ours);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].key, "/h/.codex/hooks.json:post_tool_use:2:1");
  EXPECT_EQ((*entries)[0].trusted_hash, codex_hook_hash("post_tool_use", "Bash", ours, 30).value());
  EXPECT_EQ((*entries)[1].key, "/h/.codex/hooks.json:post_tool_use:3:0");
  EXPECT_EQ((*entries)[1].trusted_hash, codex_hook_hash("post_tool_use", std::nullopt, ours, 600).value());
  // A document that is not an object gives an empty list, not an error.
  EXPECT_TRUE(codex_trust_entries(json::Value::array(), "/h", ours)->empty());
}

TEST(CodexTrust, TrustTablesInConfigText) {
  const std::vector<CodexHookTrust> one = {{"/h/.codex/hooks.json:post_tool_use:0:0", "sha256:new"}};
  const std::string table = "[hooks.state.\"/h/.codex/hooks.json:post_tool_use:0:0\"]\n";
  // With "\r\n" in the text, each added line ends in "\r\n": the header line gets its '\r' from
  // the joined separator, the value line from the cr suffix.
  struct Case {
    std::string before;
    std::string after;
  } cases[] = {
      {"", table + "trusted_hash = \"sha256:new\"\n"},
      // A file that does not end its last line keeps not ending it; a
      // Windows file's lines end as its own do.
      {"model = \"m\"", "model = \"m\"\n\n" + table + "trusted_hash = \"sha256:new\""},
      {"model = \"m\"\r\n", "model = \"m\"\r\n\r\n" + table.substr(0, table.size() - 1) + "\r\ntrusted_hash = \"sha256:new\"\r\n"},
      {"model = \"m\"\n", "model = \"m\"\n\n" + table + "trusted_hash = \"sha256:new\"\n"},
      // The table exists: its hash is replaced in place, other keys kept.
      {"a = 1\n\n  " + table + "enabled = true\n  trusted_hash  =  \"sha256:old\" # approved\n[x]\ntrusted_hash = 2\n",
       "a = 1\n\n  " + table + "enabled = true\ntrusted_hash = \"sha256:new\"\n[x]\ntrusted_hash = 2\n"},
      {table + "enabled = true\n\n[x]\n", table + "trusted_hash = \"sha256:new\"\nenabled = true\n\n[x]\n"},
      {table + "trusted_hash = \"sha256:new\"\n", table + "trusted_hash = \"sha256:new\"\n"},
      {"\xEF\xBB\xBF" + table + "trusted_hash = \"sha256:old\"\n", "\xEF\xBB\xBF" + table + "trusted_hash = \"sha256:new\"\n"},
      // Another key's table is not this one.
      {"[hooks.state.\"/h/.codex/hooks.json:post_tool_use:0:1\"]\ntrusted_hash = \"sha256:x\"\n",
       "[hooks.state.\"/h/.codex/hooks.json:post_tool_use:0:1\"]\ntrusted_hash = \"sha256:x\"\n\n" + table +
           "trusted_hash = \"sha256:new\"\n"},
  };
  // In the indented case the header matches after trimming, and the old hash line is replaced
  // whole, losing its indent and trailing comment. The trusted_hash under [x] stays, because the
  // scan of the table stops at that header.
  for (const auto& c : cases) EXPECT_EQ(with_codex_hook_trust(c.before, one), c.after) << c.before;
  // Quotes, backslashes and DEL in the path are escaped in the key.
  EXPECT_EQ(with_codex_hook_trust("", {{"/a \"b\"\\c\x7f:post_tool_use:0:0", "sha256:h"}}),
            "[hooks.state.\"/a \\\"b\\\"\\\\c\\u007f:post_tool_use:0:0\"]\ntrusted_hash = \"sha256:h\"\n");
}

TEST(CodexTrust, TakingTheTrustOut) {
  // A single entry at place 0:0; for removal the hash alone decides which tables of the same file
  // and event are ours.
  const std::vector<CodexHookTrust> ours = {{"/h/hooks.json:post_tool_use:0:0", "sha256:ours"}};
  const std::string table = "[hooks.state.\"/h/hooks.json:post_tool_use:0:0\"]\n";
  struct Case {
    std::string before;
    std::string after;
  } cases[] = {
      {"model = \"m\"\n\n" + table + "trusted_hash = \"sha256:ours\"\n", "model = \"m\"\n"},
      {"[hooks.state]\n\n" + table + "trusted_hash = \"sha256:ours\"\n\n[x]\ny = 1\n", "[hooks.state]\n\n[x]\ny = 1\n"},
      // Other keys of the table stay; another hash is the user's trust.
      {table + "enabled = false\ntrusted_hash = \"sha256:ours\"\n", table + "enabled = false\n"},
      {table + "trusted_hash = \"sha256:theirs\"\n", table + "trusted_hash = \"sha256:theirs\"\n"},
      {"a = 1\n", "a = 1\n"},
      // Our hash at other places of the same file and event: the items
      // before ours moved it there.
      {"a = 1\n\n[hooks.state.\"/h/hooks.json:post_tool_use:1:0\"]\ntrusted_hash = \"sha256:ours\"\n\n" + table +
           "trusted_hash = \"sha256:theirs\"\n\n[hooks.state.\"/h/hooks.json:post_tool_use:2:3\"]\n"
           "trusted_hash = \"sha256:ours\"\n",
       "a = 1\n\n" + table + "trusted_hash = \"sha256:theirs\"\n"},
      // Another hooks file's, or another event's, is not ours.
      {"[hooks.state.\"/h/other.json:post_tool_use:0:0\"]\ntrusted_hash = \"sha256:ours\"\n"
       "[hooks.state.\"/h/hooks.json:pre_tool_use:0:0\"]\ntrusted_hash = \"sha256:ours\"\n",
       "[hooks.state.\"/h/other.json:post_tool_use:0:0\"]\ntrusted_hash = \"sha256:ours\"\n"
       "[hooks.state.\"/h/hooks.json:pre_tool_use:0:0\"]\ntrusted_hash = \"sha256:ours\"\n"},
      {"\xEF\xBB\xBF" + table + "trusted_hash = \"sha256:ours\"\n[x]\n", "\xEF\xBB\xBF[x]\n"},
  };
  // In the second case "[hooks.state]" is not a trust header, so it stays; the blank line before
  // our table goes, while the one after it is kept to part "[hooks.state]" from "[x]".
  for (const auto& c : cases) EXPECT_EQ(without_codex_hook_trust(c.before, ours), c.after) << c.before;
  // What with_codex_hook_trust adds, without_codex_hook_trust takes out.
  for (const std::string text : {"", "model = \"m\"\n", "[x]\ny = 1\n", "\xEF\xBB\xBF" "a = 1\n", "model = \"m\"",
                                 "[x]\r\ny = 1\r\n", "[x]\r\ny = 1", "a = 1\n\n\n"}) {
    // For "[x]\r\ny = 1", adding appends "\r\n\r\n" and a table with no line end; taking it out
    // drops the table and the blank line before it, leaving "y = 1\r" last, whose '\r' is then
    // popped.
    EXPECT_EQ(without_codex_hook_trust(with_codex_hook_trust(text, ours), ours), text);
  }
}

TEST(CodexTrust, UpsertWritesOnlyOnChange) {
  testenv::TempDir tmp;
  const auto hooks = tmp / ".codex/hooks.json";
  const auto config = tmp / ".codex/config.toml";
  const std::string command = "'/opt/q' codex-hook";
  testenv::write_file(hooks, R"({"hooks":{"PostToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"'/opt/q' codex-hook","timeout":30}]}]}})");
  testenv::write_file(config, "model = \"m\"\n");
  // The first call finds one item, adds its table after a blank line and reports a write.
  auto r = upsert_codex_hook_trust(config, hooks, command);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  // The key uses hooks.string() as is, so this holds only while the temporary path is already
  // absolute and normal.
  EXPECT_EQ(testenv::read_file(config), "model = \"m\"\n\n[hooks.state.\"" + hooks.string() +
                                            ":post_tool_use:0:0\"]\ntrusted_hash = \"" +
                                            codex_hook_hash("post_tool_use", "Bash", command, 30).value() + "\"\n");
  // The same trust again leaves the text equal, so nothing is written and false comes back.
  EXPECT_FALSE(upsert_codex_hook_trust(config, hooks, command).value());
  // No item of that command: nothing to trust, nothing written.
  EXPECT_FALSE(upsert_codex_hook_trust(tmp / "none.toml", hooks, "'/other' codex-hook").value());
  EXPECT_FALSE(std::filesystem::exists(tmp / "none.toml"));
  // Taking it out again leaves the file as it was.
  const auto entries = codex_trust_entries(json::parse(testenv::read_file(hooks))->root, hooks,
                                           [](const std::string& c) { return c.find("codex-hook") != std::string::npos; });
  // The predicate form picks the same single item as the exact command did.
  EXPECT_TRUE(remove_codex_hook_trust(config, entries.value()).value());
  EXPECT_EQ(testenv::read_file(config), "model = \"m\"\n");
  // The text no longer holds our hash, so removing again writes nothing.
  EXPECT_FALSE(remove_codex_hook_trust(config, entries.value()).value());
  EXPECT_FALSE(remove_codex_hook_trust(tmp / "none.toml", entries.value()).value());
  testenv::write_file(hooks, "{");
  // A hooks file that does not parse makes upsert fail; the Result itself converts to false.
  EXPECT_FALSE(upsert_codex_hook_trust(config, hooks, command));
}

}  // namespace
}  // namespace codex_trust
