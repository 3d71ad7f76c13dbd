/*
 * Checks the four text edits of mcp_registration against tables of texts before and after. Each
 * case runs the add edit and compares what shown() makes of it with the expected text. For a
 * written result it then runs the add edit again and expects no change, removes the entry again,
 * and, where round_trip is set, expects the original bytes back. Claude results are parsed back as
 * JSON, and all Codex results go together to testenv::read_toml to see that our server reads back
 * with exactly its two keys. The removal tests check that the neighbouring servers, comments and
 * tables stay.
 */
#include "cli/mcp_registration.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/json.hpp"
#include "support/text.hpp"
#include "testenv/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using mcp_registration::Edit;
using mcp_registration::Outcome;

// The expected texts below spell this path out literally (kEntry, the compact and CRLF cases, the
// Codex tables), so changing it means changing them too.
constexpr std::string_view kProgram = "/opt/q/bin/quorvel-code";

// "=" for a text left as it was, "!" + part of the message for a failure,
// "theirs" for an entry left alone, else the new text.
std::string shown(const support::Result<Edit>& edit, std::string_view before) {
  // A failure becomes "!" plus its error chain; the cases match these by prefix only, so only the
  // start of each message is pinned.
  if (!edit) return "!" + edit.error().chain();
  if (edit->outcome == Outcome::theirs) return "theirs: " + edit->why;
  if (edit->outcome == Outcome::unchanged) return "=";
  // A written outcome whose text equals the input would report a change that changes nothing; this
  // flags it and lets the test go on.
  EXPECT_NE(edit->text, before) << "written, but the same text";
  return edit->text;
}

// The same at the depth of mcpServers' members in a two-space document.
const std::string kEntry = "{\n      \"type\": \"stdio\",\n      \"command\": \"/opt/q/bin/quorvel-code\",\n      \"args\": "
                           "[\n        \"mcp\"\n      ],\n      \"env\": {}\n    }";

// round_trip is false where removal cannot give back the starting bytes, as with the empty file or
// an entry replaced rather than inserted. Those cases are only checked to leave readable JSON
// without our entry.
struct Case {
  std::string name;
  std::string before;
  std::string after;  // as shown()
  bool round_trip;    // removing gives `before` back byte for byte
};

// The inserted entry follows the document's own layout: "four spaces and CRLF" nests the entry's
// keys at 12 spaces with CRLF endings, and "compact" adds no whitespace at all.
TEST(McpRegistration, ClaudeEntryGoesIntoTheTextAndOutAgain) {
  // old_entry differs from ours only in the directory of its command; the file name is still
  // quorvel-code with the one argument mcp, so it counts as ours and is rewritten in place, with
  // the "z" member after it kept.
  const std::string old_entry =
      R"({"type":"stdio","command":"/old/quorvel-code","args":["mcp"],"env":{}})";
  // "other servers" keeps 1e400, a number that overflows a double, and "an empty list" keeps 1.50.
  // These pass only if the values are carried over as written rather than read and printed again.
  const std::vector<Case> cases = {
      {"no file", "",
       "{\n  \"mcpServers\": {\n    \"quorvel-code\": " + kEntry + "\n  }\n}\n", false},
      {"Claude Code's own layout", "{\n  \"numStartups\": 3,\n  \"theme\": \"dark\"\n}",
       "{\n  \"numStartups\": 3,\n  \"theme\": \"dark\",\n  \"mcpServers\": {\n    \"quorvel-code\": " + kEntry +
           "\n  }\n}",
       true},
      {"other servers", "{\n  \"mcpServers\": {\n    \"db\": {\n      \"command\": \"db-mcp\"\n    }\n  },\n  \"x\": 1e400\n}\n",
       "{\n  \"mcpServers\": {\n    \"db\": {\n      \"command\": \"db-mcp\"\n    },\n    \"quorvel-code\": " + kEntry +
           "\n  },\n  \"x\": 1e400\n}\n",
       true},
      {"an empty list", "{\n  \"mcpServers\": {},\n  \"a\": [1.50]\n}\n",
       "{\n  \"mcpServers\": {\n    \"quorvel-code\": " + kEntry + "\n  },\n  \"a\": [1.50]\n}\n", false},
      {"compact", "{\"a\":{\"b\":[]}}",
       "{\"a\":{\"b\":[]},\"mcpServers\":{\"quorvel-code\":{\"type\":\"stdio\",\"command\":\"/opt/q/bin/"
       "quorvel-code\",\"args\":[\"mcp\"],\"env\":{}}}}",
       true},
      {"four spaces and CRLF", "{\r\n    \"a\": 1\r\n}\r\n",
       "{\r\n    \"a\": 1,\r\n    \"mcpServers\": {\r\n        \"quorvel-code\": {\r\n            \"type\": \"stdio\",\r\n"
       "            \"command\": \"/opt/q/bin/quorvel-code\",\r\n            \"args\": [\r\n                \"mcp\"\r\n"
       "            ],\r\n            \"env\": {}\r\n        }\r\n    }\r\n}\r\n",
       true},
      {"a byte-order mark", "\xEF\xBB\xBF{}",
       "\xEF\xBB\xBF{\n  \"mcpServers\": {\n    \"quorvel-code\": " + kEntry + "\n  }\n}", false},
      {"ours, moved", "{\"mcpServers\": {\"quorvel-code\": " + old_entry + ", \"z\": {}}}",
       "{\"mcpServers\": {\"quorvel-code\": {\"type\":\"stdio\",\"command\":\"/opt/q/bin/quorvel-code\",\"args\":"
       "[\"mcp\"],\"env\":{}}, \"z\": {}}}",
       false},
      {"ours, in place", "{\"mcpServers\": {\"quorvel-code\": {\"command\": \"/opt/q/bin/quorvel-code\", \"args\": "
                         "[\"mcp\"], \"type\": \"stdio\", \"env\": {}}}}",
       "=", false},
      {"theirs: another program", R"({"mcpServers":{"quorvel-code":{"command":"npx","args":["quorvel-code","mcp"]}}})",
       "theirs: mcpServers holds a server named quorvel-code of another kind", false},
      {"theirs: an environment", R"({"mcpServers":{"quorvel-code":{"command":"/q/quorvel-code","args":["mcp"],"env":{"A":"1"}}}})",
       "theirs: mcpServers holds a server named quorvel-code of another kind", false},
      {"theirs: over HTTP", R"({"mcpServers":{"quorvel-code":{"type":"http","url":"http://x"}}})",
       "theirs: mcpServers holds a server named quorvel-code of another kind", false},
      {"not JSON", "{\"a\":", "!not valid JSON", false},
      {"not an object", "[]", "!the top level is not a JSON object", false},
      {"mcpServers of another type", "{\"mcpServers\": []}", "!`mcpServers` is not a JSON object", false},
  };
  for (const auto& c : cases) {
    const std::string after = shown(mcp_registration::with_claude_server(c.before, kProgram), c.before);
    // Failure cases stop here: no text was produced, so there is nothing to read back or remove.
    if (c.after.starts_with("!")) {
      EXPECT_TRUE(after.starts_with(c.after)) << c.name << ": " << after;
      continue;
    }
    EXPECT_EQ(after, c.after) << c.name;
    // An entry left alone on adding must be left alone on removal as well, and with the same
    // reason.
    if (after.starts_with("theirs")) {
      EXPECT_EQ(shown(mcp_registration::without_claude_server(c.before), c.before), after) << c.name;
      continue;
    }
    // For an entry that is already ours (in "ours, in place" its keys come in another order),
    // removal must take it out. This shows that adding and removing recognise the same entries.
    if (after == "=") {
      const auto removed = mcp_registration::without_claude_server(c.before);
      EXPECT_TRUE(removed.ok() && removed->outcome == Outcome::written) << c.name;
      continue;
    }
    // What was written reads back as JSON, our entry in it, and comes out again.
    auto doc = json::parse(text::skip_bom(after), json::Numbers::as_written);
    ASSERT_TRUE(doc.ok()) << c.name << ": " << after;
    // The compact dump pins the key order, type, command, args, env, as well as the values.
    EXPECT_EQ(json::dump(doc->root["mcpServers"]["quorvel-code"]),
              R"({"type":"stdio","command":"/opt/q/bin/quorvel-code","args":["mcp"],"env":{}})")
        << c.name;
    // Adding to what was just written must report unchanged; otherwise every registration would
    // rewrite the file.
    EXPECT_EQ(shown(mcp_registration::with_claude_server(after, kProgram), after), "=") << c.name;
    const auto removed = mcp_registration::without_claude_server(after);
    ASSERT_TRUE(removed.ok() && removed->outcome == Outcome::written) << c.name;
    if (c.round_trip) {
      EXPECT_EQ(removed->text, c.before) << c.name;
    }
    auto left = json::parse(text::skip_bom(removed->text), json::Numbers::as_written);
    ASSERT_TRUE(left.ok()) << c.name << ": " << removed->text;
    // Either mcpServers is gone or it no longer holds our member. Both are accepted, because a
    // file that started without mcpServers may keep an empty one.
    EXPECT_FALSE(left->root.contains("mcpServers") && left->root["mcpServers"].contains("quorvel-code")) << c.name;
  }
}

// Our entry comes first here, so its trailing comma and line break must go with it for the db
// member to stay valid JSON. Texts without our entry, the empty one included, must come back
// unchanged.
TEST(McpRegistration, ClaudeRemovalTakesOnlyOurEntry) {
  const std::string two = "{\n  \"mcpServers\": {\n    \"quorvel-code\": " + kEntry +
                          ",\n    \"db\": {\n      \"command\": \"db-mcp\"\n    }\n  }\n}\n";
  const auto removed = mcp_registration::without_claude_server(two);
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(removed->text, "{\n  \"mcpServers\": {\n    \"db\": {\n      \"command\": \"db-mcp\"\n    }\n  }\n}\n");
  for (const std::string text : {"", "{}", "{\"mcpServers\":{\"db\":{}}}"}) {
    EXPECT_EQ(shown(mcp_registration::without_claude_server(text), text), "=") << text;
  }
}

// The table is appended after one blank line, on top of any blank line already at the end (hence
// three line feeds in that case). A file without a final line feed gets one plus a blank line, and
// the table then ends without one. In "ours, moved" only the command line is rewritten; the
// single-quoted args and its comment stay. Every other spelling of the server's key path is
// theirs.
TEST(McpRegistration, CodexTableGoesIntoTheTextAndOutAgain) {
  const std::string table = "[mcp_servers.quorvel-code]\ncommand = \"/opt/q/bin/quorvel-code\"\nargs = [\"mcp\"]";
  const std::string theirs_kind = "theirs: [mcp_servers.quorvel-code] holds a server of another kind";
  const std::vector<Case> cases = {
      {"no file", "", table + "\n", true},
      {"root keys and tables", "model = \"o3\"\n\n[features]\nhooks = true\n",
       "model = \"o3\"\n\n[features]\nhooks = true\n\n" + table + "\n", true},
      {"a blank line at the end", "model = \"o3\"\n\n", "model = \"o3\"\n\n\n" + table + "\n", true},
      {"no line feed at the end", "model = \"o3\"", "model = \"o3\"\n\n" + table, true},
      {"CRLF", "model = \"o3\"\r\n",
       "model = \"o3\"\r\n\r\n[mcp_servers.quorvel-code]\r\ncommand = \"/opt/q/bin/quorvel-code\"\r\nargs = "
       "[\"mcp\"]\r\n",
       true},
      {"a byte-order mark", "\xEF\xBB\xBFmodel = \"o3\"\n", "\xEF\xBB\xBFmodel = \"o3\"\n\n" + table + "\n", true},
      {"other servers", "[mcp_servers.db]\ncommand = \"db\"\n\n[mcp_servers]\nweb = { url = \"http://x\" }\n",
       "[mcp_servers.db]\ncommand = \"db\"\n\n[mcp_servers]\nweb = { url = \"http://x\" }\n\n" + table + "\n", true},
      {"ours, moved", "[mcp_servers.quorvel-code]\nargs = ['mcp']  # ours\ncommand = '/old/quorvel-code'\n\n[x]\n",
       "[mcp_servers.quorvel-code]\nargs = ['mcp']  # ours\ncommand = \"/opt/q/bin/quorvel-code\"\n\n[x]\n", false},
      {"ours, in place", "a = 1\n\n" + table + "\n", "=", false},
      {"theirs: another key", table + "\nenv = { A = \"1\" }\n", theirs_kind, false},
      {"theirs: another program", "[mcp_servers.quorvel-code]\ncommand = \"npx\"\nargs = [\"mcp\"]\n", theirs_kind,
       false},
      {"theirs: other arguments", "[mcp_servers.quorvel-code]\ncommand = \"quorvel-code\"\nargs = [\"mcp\", \"-v\"]\n",
       theirs_kind, false},
      {"theirs: a table inside", table + "\n\n[mcp_servers.quorvel-code.env]\nA = \"1\"\n",
       "theirs: the file defines the server's place as a table [mcp_servers.quorvel-code.env] inside it", false},
      {"theirs: an inline table", "[mcp_servers]\nquorvel-code = { command = \"quorvel-code\", args = [\"mcp\"] }\n",
       "theirs: the file defines the server's place as the key mcp_servers.quorvel-code", false},
      {"theirs: dotted keys", "mcp_servers.quorvel-code.command = \"quorvel-code\"\n",
       "theirs: the file defines the server's place as the key mcp_servers.quorvel-code.command", false},
      {"theirs: mcp_servers inline", "mcp_servers = {}\n",
       "theirs: the file defines the server's place as an inline table mcp_servers", false},
      {"theirs: an array of tables", "[[mcp_servers]]\nname = \"x\"\n",
       "theirs: the file defines the server's place as an array of tables [[mcp_servers]]", false},
      {"a string left open", "developer_instructions = \"\"\"\nopen\n", "!a value is left open", false},
  };
  // Every written text is kept so that they can all be read as TOML in one call to read_toml after
  // the loop.
  std::vector<std::string> written;
  for (const auto& c : cases) {
    const std::string after = shown(mcp_registration::with_codex_server(c.before, kProgram), c.before);
    if (c.after.starts_with("!")) {
      EXPECT_TRUE(after.starts_with(c.after)) << c.name << ": " << after;
      continue;
    }
    EXPECT_EQ(after, c.after) << c.name;
    // Unlike the Claude test, unchanged Codex cases are not put through removal here.
    if (after.starts_with("theirs") || after == "=") continue;
    written.push_back(after);
    EXPECT_EQ(shown(mcp_registration::with_codex_server(after, kProgram), after), "=") << c.name;
    const auto removed = mcp_registration::without_codex_server(after);
    ASSERT_TRUE(removed.ok() && removed->outcome == Outcome::written) << c.name;
    if (c.round_trip) {
      EXPECT_EQ(removed->text, c.before) << c.name;
    }
  }
  // Codex reads what was written as TOML, with our server in it.
  const auto read = testenv::read_toml(written);
  ASSERT_EQ(read.size(), written.size());
  for (size_t i = 0; i < written.size(); ++i) {
    ASSERT_TRUE(read[i].ok()) << read[i].error().chain() << "\n" << written[i];
    // Exactly two keys: no env or other key may come in with our table.
    const json::Value& server = (*read[i])["mcp_servers"]["quorvel-code"];
    EXPECT_EQ(server.size(), 2u) << written[i];
    EXPECT_EQ(server.value("command", ""), kProgram) << written[i];
    EXPECT_EQ(json::dump(server.value("args", json::Value())), R"(["mcp"])") << written[i];
  }
}

// Removal takes our table header and key lines together with the blank line before them. A comment
// line inside our table stays ("# why"), and an extra key such as startup_timeout_sec makes the
// table theirs.
TEST(McpRegistration, CodexRemovalTakesOnlyOurLines) {
  struct Removal {
    std::string before;
    std::string after;  // as shown()
  };
  const std::string table = "[mcp_servers.quorvel-code]\ncommand = \"/q/quorvel-code\"\nargs = [\"mcp\"]\n";
  const std::vector<Removal> cases = {
      // Tables the user added after ours stay, and so do their comments.
      {"a = 1\n\n" + table + "\n# theirs\n[b]\nc = 2\n", "a = 1\n\n# theirs\n[b]\nc = 2\n"},
      {"[mcp_servers.quorvel-code]\n# why\ncommand = \"/q/quorvel-code\"\nargs = [\"mcp\"]\n[b]\n", "# why\n[b]\n"},
      {"a = 1\n", "="},
      {"", "="},
      {"[mcp_servers.quorvel-code]\ncommand = \"/q/quorvel-code\"\nargs = [\"mcp\"]\nstartup_timeout_sec = 30\n",
       "theirs: [mcp_servers.quorvel-code] holds a server of another kind"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(mcp_registration::without_codex_server(c.before), c.before), c.after) << c.before;
  }
}

}  // namespace
