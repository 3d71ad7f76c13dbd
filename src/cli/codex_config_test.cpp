/*
 * Tests the line-based editor for config.toml: placing and taking out the marked priming block
 * inside the root developer_instructions key, switching on the hooks feature, and the file
 * operations built on them. Each text test checks the exact bytes produced, applies the edit a
 * second time to show that nothing more changes, and then passes every result to
 * testenv::read_toml, so an independent TOML reader confirms the output is valid and holds the
 * expected values. File tests run under CodexHome, which points HOME at a temporary directory so
 * the config path resolves there.
 */
#include "cli/codex_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/json.hpp"
#include "testenv/test_env.hpp"

namespace {

namespace fs = std::filesystem;

// The UTF-8 byte-order mark, which the editor keeps in front and never reads as part of a key or
// header.
const std::string kBom = "\xEF\xBB\xBF";
// The trailing spaces and blank lines are all trailing white space of the whole text, so
// priming_block drops them: the block's text ends in "Trust them." with no spaces.
constexpr std::string_view kPriming = "Read the related files.\nTrust them.  \n\n";
// The text priming_block(kPriming) should give: the begin marker, the trimmed text and the end
// marker joined by line feeds, with no final line feed.
const std::string kBlock = std::string(codex_config::kPrimingBegin) + "\nRead the related files.\nTrust them.\n" +
                           std::string(codex_config::kPrimingEnd);
// The key as placed into a file that has no value of its own: a triple-quoted string whose opening
// and closing quotes each stand on their own line around the block.
const std::string kKeyWithBlock = "developer_instructions = \"\"\"\n" + kBlock + "\n\"\"\"";

// The text with each line feed as a Windows file ends its lines.
std::string crlf(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// What Python's own TOML reader makes of a text.
struct TomlFacts {
  // False when the reader rejected the text; error then holds its message and the optional fields
  // stay empty.
  bool valid = false;
  std::string error;
  // Each optional is set only when the key exists with the expected type, so a missing key and a
  // wrongly typed one look the same here.
  std::optional<std::string> instructions;  // developer_instructions
  std::optional<bool> hooks;                // features.hooks
  std::optional<bool> codex_hooks;          // features.codex_hooks
};

// Facts are pushed in the order testenv::read_toml yields documents, and callers pair facts[i]
// with the i-th input text.
std::vector<TomlFacts> read_with_tomllib(const std::vector<std::string>& texts) {
  std::vector<TomlFacts> out;
  for (const auto& doc : testenv::read_toml(texts)) {
    TomlFacts f;
    f.valid = doc.ok();
    // A rejected document still gets an entry so that indices stay aligned with the inputs.
    if (!doc) {
      f.error = doc.error().chain();
      out.push_back(f);
      continue;
    }
    // Looks up a key without inserting it, giving nullptr when the key is absent.
    const auto member = [](const json::Value& v, const char* key) -> const json::Value* {
      const auto it = v.find(key);
      return it == v.end() ? nullptr : &*it;
    };
    if (const auto* v = member(*doc, "developer_instructions"); v && v->is_string()) f.instructions = v->get<std::string>();
    // Only an object counts as the features table; a features key of any other type leaves both
    // hook fields empty.
    if (const auto* features = member(*doc, "features"); features && features->is_object()) {
      if (const auto* v = member(*features, "hooks"); v && v->is_boolean()) f.hooks = v->get<bool>();
      if (const auto* v = member(*features, "codex_hooks"); v && v->is_boolean()) f.codex_hooks = v->get<bool>();
    }
    out.push_back(f);
  }
  return out;
}

// Each case gives the file before placement and the exact text expected after it; user_value is
// what the reader should see ahead of the block.
TEST(CodexConfig, PlacingTheBlock) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
    std::string user_value;  // what tomllib reads before the block; "" for the block alone
  };
  const std::string key = kKeyWithBlock;
  // The cases cover where an absent key goes (after root keys and before the first header, or at
  // the top when there is no header), turning one-line, literal, quoted-key and CRLF values into a
  // triple-quoted string, dropping stale blocks, and lines that only look like root keys or
  // headers.
  const Case cases[] = {
      {"empty file", "", key + "\n", ""},
      {"header on the first line", "[features]\nx = 1\n", key + "\n\n[features]\nx = 1\n", ""},
      {"root keys, then a header", "model = \"o3\"\n[profile]\n", "model = \"o3\"\n" + key + "\n\n[profile]\n", ""},
      {"a comment, then a header", "# mine\n[profile]\n", "# mine\n" + key + "\n\n[profile]\n", ""},
      {"no header", "model = \"o3\"", key + "\n\nmodel = \"o3\"", ""},
      {"one-line value", "developer_instructions = \"Be terse.\"\n[profile]\n",
       "developer_instructions = \"\"\"\nBe terse.\n\n" + kBlock + "\n\"\"\"\n[profile]\n", "Be terse."},
      {"current block already there", key + "\n", key + "\n", ""},
      {"user text and the current block already there",
       "developer_instructions = \"\"\"\nBe terse.\n\n" + kBlock + "\n\"\"\"\n",
       "developer_instructions = \"\"\"\nBe terse.\n\n" + kBlock + "\n\"\"\"\n", "Be terse."},
      {"two stale blocks",
       "developer_instructions = \"\"\"\nA\n\n" + std::string(codex_config::kPrimingBegin) + "\nold\n" +
           std::string(codex_config::kPrimingEnd) + "\nB\n" + std::string(codex_config::kPrimingBegin) + "\nolder\n" +
           std::string(codex_config::kPrimingEnd) + "\n\"\"\"\n",
       "developer_instructions = \"\"\"\nA\nB\n\n" + kBlock + "\n\"\"\"\n", "A\nB"},
      {"a begin marker without an end",
       "developer_instructions = \"\"\"\nA\n" + std::string(codex_config::kPrimingBegin) + "\nhalf\n\"\"\"\n",
       "developer_instructions = \"\"\"\nA\n" + std::string(codex_config::kPrimingBegin) + "\nhalf\n\n" + kBlock +
           "\n\"\"\"\n",
       "A\n" + std::string(codex_config::kPrimingBegin) + "\nhalf"},
      {"the key inside a table is not the root key", "[profile]\ndeveloper_instructions = \"x\"\n",
       key + "\n\n[profile]\ndeveloper_instructions = \"x\"\n", ""},
      {"an array of tables ends the root", "[[servers]]\ndeveloper_instructions = \"x\"\n",
       key + "\n\n[[servers]]\ndeveloper_instructions = \"x\"\n", ""},
      {"a header with spaces and a comment", "a = 1\n[ features ]  # mine\nx = 1\n",
       "a = 1\n" + key + "\n\n[ features ]  # mine\nx = 1\n", ""},
      {"header-like lines inside another key's string", "notes = \"\"\"\n[fake]\n\"\"\"\n[real]\n",
       "notes = \"\"\"\n[fake]\n\"\"\"\n" + key + "\n\n[real]\n", ""},
      {"header-like line inside an array", "xs = [\n  [1],\n]\n[real]\n",
       "xs = [\n  [1],\n]\n" + key + "\n\n[real]\n", ""},
      {"one-line triple-quoted value with a comment", "developer_instructions = \"\"\"Be terse.\"\"\" # mine\n",
       "developer_instructions = \"\"\"\nBe terse.\n\n" + kBlock + "\n\"\"\" # mine\n", "Be terse."},
      {"escapes carried over as written", "developer_instructions = \"a\\tb \\\"q\\\" \\\\ \\u00e9\"\n",
       "developer_instructions = \"\"\"\na\\tb \\\"q\\\" \\\\ \\u00e9\n\n" + kBlock + "\n\"\"\"\n",
       "a\tb \"q\" \\ \xC3\xA9"},
      {"literal string", "developer_instructions = 'C:\\dir \"q\"'\n",
       "developer_instructions = \"\"\"\nC:\\\\dir \\\"q\\\"\n\n" + kBlock + "\n\"\"\"\n", "C:\\dir \"q\""},
      {"multi-line literal string", "developer_instructions = '''\nline \\n\n'''\n",
       "developer_instructions = \"\"\"\nline \\\\n\n\n" + kBlock + "\n\"\"\"\n", "line \\n"},
      {"quoted key", "\"developer_instructions\" = \"x\"\n",
       "developer_instructions = \"\"\"\nx\n\n" + kBlock + "\n\"\"\"\n", "x"},
      {"closing quotes with extra quotes", "developer_instructions = \"\"\"say \"hi\"\"\"\"\n",
       "developer_instructions = \"\"\"\nsay \"hi\"\n\n" + kBlock + "\n\"\"\"\n", "say \"hi\""},
      {"line endings of a Windows file", "a = 1\r\n[features]\r\n",
       "a = 1\r\n" + crlf(key) + "\r\n\r\n[features]\r\n", ""},
      {"a Windows file's own value", "developer_instructions = \"\"\"\r\nBe terse.\r\n\"\"\"\r\n",
       "developer_instructions = \"\"\"\r\nBe terse.\r\n\r\n" + crlf(kBlock) + "\r\n\"\"\"\r\n", "Be terse."},
      // A byte-order mark stays in front and hides no key or header.
      {"a byte-order mark before the key", kBom + "developer_instructions = \"Be terse.\"\n",
       kBom + "developer_instructions = \"\"\"\nBe terse.\n\n" + kBlock + "\n\"\"\"\n", "Be terse."},
      {"a byte-order mark before a header", kBom + "[features]\nx = 1\n", kBom + key + "\n\n[features]\nx = 1\n", ""},
      {"a byte-order mark alone", kBom, kBom + key + "\n", ""},
  };
  std::vector<std::string> results;
  for (const auto& c : cases) {
    auto placed = codex_config::with_priming_block(c.before, kPriming);
    ASSERT_TRUE(placed.ok()) << c.name << ": " << placed.error().chain();
    EXPECT_EQ(*placed, c.after) << c.name;
    // A second placement must give identical text, so repeated runs never stack blocks or add
    // blank lines.
    auto again = codex_config::with_priming_block(*placed, kPriming);
    ASSERT_TRUE(again.ok()) << c.name;
    EXPECT_EQ(*again, *placed) << c.name << ": a second placement changed the text";
    results.push_back(*placed);
  }
  // All results are read in one call; results[i] and facts[i] both belong to cases[i].
  const auto facts = read_with_tomllib(results);
  for (size_t i = 0; i < facts.size(); ++i) {
    const Case& c = cases[i];
    ASSERT_TRUE(facts[i].valid) << c.name << ": " << facts[i].error << "\n" << results[i];
    ASSERT_TRUE(facts[i].instructions.has_value()) << c.name;
    // TOML drops the line feed right after the opening quotes, so for "one-line value" the reader
    // gets "Be terse.\n\n" + kBlock + "\n": the user's text, a blank line, the block, and the line
    // feed before the closing quotes.
    const std::string expected = (c.user_value.empty() ? "" : c.user_value + "\n\n") + kBlock + "\n";
    EXPECT_EQ(*facts[i].instructions, expected) << c.name;
  }
}

// Placing the block and taking it out again gives back every byte of the
// user's file: a comment before the first table, Windows line ends, no
// final line feed, a value of the user's own.
TEST(CodexConfig, PlacingAndTakingOutGivesTheFileBack) {
  // These texts would show any normalisation done by removal: CRLF endings, no final line feed,
  // leading blank lines, a byte-order mark, and a comment after the closing quotes.
  const std::string files[] = {
      "",
      "# my settings\n[profile]\nx = 1\n",
      "# my settings\r\n[profile]\r\nx = 1\r\n",
      "model = \"o3\"\r\n# near the end\r\n",
      "model = \"o3\"",
      "model = \"o3\"\n[profile]\nx = 1",
      "# only a comment",
      "\n\n[profile]\n\n",
      "a = 1\n\n[t]\n",
      "developer_instructions = \"\"\"\nBe terse.\n\"\"\"\n[t]\n",
      "developer_instructions = \"\"\"\r\nBe terse.\r\n\"\"\" # mine\r\n[t]\r\n",
      kBom + "# mine\r\n[t]\r\n",
  };
  for (const auto& file : files) {
    auto placed = codex_config::with_priming_block(file, kPriming);
    ASSERT_TRUE(placed.ok()) << file;
    // In a file using \r\n, the placed text must use it throughout: the first line feed directly
    // follows the first \r, and every line feed is preceded by \r.
    if (file.find("\r\n") != std::string::npos) {
      EXPECT_EQ(placed->find("\n"), placed->find("\r\n") + 1) << *placed;
      for (size_t at = placed->find('\n'); at != std::string::npos; at = placed->find('\n', at + 1)) {
        EXPECT_EQ((*placed)[at - 1], '\r') << "a line feed alone in a Windows file:\n" << *placed;
      }
    }
    // Removal must return the input byte for byte, which includes dropping the blank line that
    // placement put between the key and what follows.
    auto removed = codex_config::without_priming_block(*placed);
    ASSERT_TRUE(removed.ok()) << file;
    EXPECT_EQ(*removed, file) << "placed:\n" << *placed;
  }
}

// Each case gives a text as placement would leave it, or one without a block, and the exact text
// that removal must give.
TEST(CodexConfig, TakingTheBlockOut) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  const std::string key = kKeyWithBlock;
  // Blank lines placed around the key go with it, while blank lines inside another key's value
  // stay; in "what an empty file became" the leading "\n\n" goes too, giving back the empty file.
  const Case cases[] = {
      {"what an empty file became", "\n\n" + key + "\n", ""},
      {"key at the top, before a header", key + "\n\n[features]\nx = 1\n", "[features]\nx = 1\n"},
      {"key between keys", "a = 1\n\n" + key + "\n\nb = 2\n", "a = 1\n\nb = 2\n"},
      {"key at the end", "a = 1\n\n" + key + "\n", "a = 1\n"},
      {"key before a header", "a = 1\n\n" + key + "\n\n[t]\n", "a = 1\n\n[t]\n"},
      {"blank lines inside another value stay", "x = \"\"\"\na\n\n\n\nb\n\"\"\"\n" + key + "\n\n\n[t]\n",
       "x = \"\"\"\na\n\n\n\nb\n\"\"\"\n\n[t]\n"},
      {"the user's text stays", "developer_instructions = \"\"\"\nBe terse.\n\n" + kBlock + "\n\"\"\" # mine\n",
       "developer_instructions = \"\"\"\nBe terse.\n\"\"\" # mine\n"},
      {"no key", "a = 1\n", "a = 1\n"},
      {"a one-line value without a block stays as written", "developer_instructions = \"x\" # mine\n",
       "developer_instructions = \"x\" # mine\n"},
      {"a literal value without a block stays as written", "developer_instructions = '''\nC:\\dir \"q\"\n'''\n",
       "developer_instructions = '''\nC:\\dir \"q\"\n'''\n"},
      {"a byte-order mark stays in front", kBom + key + "\n\n[t]\n", kBom + "[t]\n"},
  };
  std::vector<std::string> results;
  for (const auto& c : cases) {
    auto removed = codex_config::without_priming_block(c.before);
    ASSERT_TRUE(removed.ok()) << c.name << ": " << removed.error().chain();
    EXPECT_EQ(*removed, c.after) << c.name;
    results.push_back(*removed);
  }
  // Every result must still parse, and any value left behind must hold no part of the marker
  // lines.
  for (const auto& f : read_with_tomllib(results)) {
    EXPECT_TRUE(f.valid) << f.error;
    if (f.instructions) {
      EXPECT_EQ(f.instructions->find("quorvel-code-priming"), std::string::npos);
    }
  }
}

// Values that cannot be carried into a triple-quoted string are refused rather than rewritten: a
// number, an array, unterminated strings, and developer_instructions used as a dotted key or as a
// table.
TEST(CodexConfig, ValuesItCannotCarryOverAreRefused) {
  const std::string cases[] = {
      "developer_instructions = 42\n",
      "developer_instructions = [\"a\"]\n",
      "developer_instructions = \"open\n",
      "developer_instructions = \"\"\"\nnever closed\n",
      "developer_instructions.extra = \"x\"\n",
      "a = 1\n[developer_instructions]\nx = 1\n",
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(codex_config::with_priming_block(text, kPriming).ok()) << text;
    // Nothing of ours can be in them: taking the block out changes nothing.
    auto removed = codex_config::without_priming_block(text);
    ASSERT_TRUE(removed.ok()) << text;
    EXPECT_EQ(*removed, text);
  }
}

// already_enabled is expected exactly when after is nullopt; otherwise the new text must match
// exactly, and a second call must report the feature as on.
TEST(CodexConfig, HooksFeatureSwitch) {
  struct Case {
    const char* name;
    std::string before;
    std::optional<std::string> after;  // nullopt: already enabled
  };
  // hooks = true goes first under an existing [features] header and takes that header's line
  // ending; a false value is switched in place and keeps its comment; codex_hooks = false becomes
  // hooks = true; with dotted keys the new key follows the features.* line; with no table, one is
  // appended after a blank line.
  const Case cases[] = {
      {"empty file", "", "\n[features]\nhooks = true\n"},
      {"no table, no final line feed", "model = \"o3\"", "model = \"o3\"\n\n[features]\nhooks = true\n"},
      {"table present", "[features]\nother = true\n", "[features]\nhooks = true\nother = true\n"},
      {"table with spaces", "[ features ]\n", "[ features ]\nhooks = true\n"},
      {"table on the last line", "a = 1\n[features]", "a = 1\n[features]\nhooks = true"},
      {"Windows line endings and a comment", "[features] # flags\r\nx = 1\r\n",
       "[features] # flags\r\nhooks = true\r\nx = 1\r\n"},
      {"hooks on", "[features]\nhooks = true\n", std::nullopt},
      {"older codex_hooks on, with a comment", "[features]\ncodex_hooks = true # on\n", std::nullopt},
      {"inline table on", "features = { hooks = true }\n", std::nullopt},
      {"dotted key on", "features.codex_hooks = true\n", std::nullopt},
      {"hooks = true of another table does not count", "[other]\nhooks = true\n",
       "[other]\nhooks = true\n\n[features]\nhooks = true\n"},
      {"hooks = true inside a string does not count", "x = \"\"\"\n[features]\nhooks = true\n\"\"\"\n",
       "x = \"\"\"\n[features]\nhooks = true\n\"\"\"\n\n[features]\nhooks = true\n"},
      {"codex_hooks off is replaced", "[features]\ncodex_hooks = false\n", "[features]\nhooks = true\n"},
      {"hooks off is switched", "[features]\nhooks = false # off\n", "[features]\nhooks = true # off\n"},
      {"dotted keys extend the table where it is", "features.other = 1\nmodel = 2\n[x]\n",
       "features.other = 1\nfeatures.hooks = true\nmodel = 2\n[x]\n"},
      {"a sub-table only", "[features.sub]\na = 1\n", "[features.sub]\na = 1\n\n[features]\nhooks = true\n"},
      {"a byte-order mark before the table", kBom + "[features]\nhooks = false\n", kBom + "[features]\nhooks = true\n"},
      {"a byte-order mark before the key on", kBom + "features.hooks = true\n", std::nullopt},
  };
  std::vector<std::string> results;
  for (const auto& c : cases) {
    auto r = codex_config::with_hooks_feature(c.before);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().chain();
    EXPECT_EQ(r->already_enabled, !c.after.has_value()) << c.name;
    if (c.after) {
      EXPECT_EQ(r->text, *c.after) << c.name;
      auto again = codex_config::with_hooks_feature(r->text);
      ASSERT_TRUE(again.ok()) << c.name;
      EXPECT_TRUE(again->already_enabled) << c.name;
    }
    // For an already enabled case no new text is produced, so the original text is what gets read.
    results.push_back(c.after.value_or(c.before));
  }
  const auto facts = read_with_tomllib(results);
  for (size_t i = 0; i < facts.size(); ++i) {
    ASSERT_TRUE(facts[i].valid) << cases[i].name << ": " << facts[i].error;
    // Either key being true is enough for the feature to count as on.
    EXPECT_TRUE(facts[i].hooks.value_or(false) || facts[i].codex_hooks.value_or(false)) << cases[i].name;
  }

  // Refused are a non-boolean string, a bare word, an inline table without hooks, and features as
  // an array of tables.
  for (const std::string refused : {"[features]\nhooks = \"yes\"\n", "[features]\ncodex_hooks = truex\n",
                                    "features = { other = 1 }\n", "[[features]]\nx = 1\n"}) {
    EXPECT_FALSE(codex_config::with_hooks_feature(refused).ok()) << refused;
  }
}

// Sets HOME to dir/home and clears the other listed variables for the test's lifetime, so the
// config path is the one config() gives.
struct CodexHome {
  testenv::TempDir dir;
  // dir is declared first, so it exists when env is built from its path, and env is undone before
  // dir is removed.
  testenv::ScopedEnv env{testenv::EnvChanges{{"HOME", (dir / "home").string()}, {"USERPROFILE", std::nullopt}, {"CLAUDE_CONFIG_DIR", std::nullopt}, {"CODEX_HOME", std::nullopt}}};
  fs::path config() const { return dir / "home/.codex/config.toml"; }
};

// Places the block and switches on hooks in a missing file, then runs both again to check that
// nothing is written when the text stays the same.
TEST(CodexConfig, FileOperationsWriteOnlyWhatChanged) {
  CodexHome h;
  auto placed = codex_config::upsert_codex_priming_block(kPriming);
  ASSERT_TRUE(placed.ok()) << placed.error().chain();
  EXPECT_TRUE(placed->changed);
  EXPECT_EQ(placed->path, h.config());
  auto feature = codex_config::enable_codex_hooks_feature();
  ASSERT_TRUE(feature.ok());
  EXPECT_TRUE(feature->changed);
  // The file was missing, so placement gives the key alone with a final line feed, and the switch
  // appends a blank line and a new [features] table.
  EXPECT_EQ(testenv::read_file(h.config()), kKeyWithBlock + "\n\n[features]\nhooks = true\n");

  // Writing goes through a temporary sibling, which would give the file a new inode, so an equal
  // inode and modification time show the second runs did not rewrite it.
  struct stat before{};
  ASSERT_EQ(::stat(h.config().c_str(), &before), 0);
  EXPECT_FALSE(codex_config::upsert_codex_priming_block(kPriming)->changed);
  EXPECT_FALSE(codex_config::enable_codex_hooks_feature()->changed);
  struct stat after{};
  ASSERT_EQ(::stat(h.config().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  auto removed = codex_config::remove_codex_priming_block();
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(removed->changed);
  // Removal leaves only the features table; the blank line before it goes along with the key.
  EXPECT_EQ(testenv::read_file(h.config()), "[features]\nhooks = true\n");
  // A second removal finds no block and writes nothing.
  EXPECT_FALSE(codex_config::remove_codex_priming_block()->changed);
}

// A missing file reads as empty, yet removal reports no change and does not create the file.
TEST(CodexConfig, MissingFileIsNotCreatedByRemoval) {
  CodexHome h;
  auto removed = codex_config::remove_codex_priming_block();
  ASSERT_TRUE(removed.ok());
  EXPECT_FALSE(removed->changed);
  EXPECT_FALSE(fs::exists(h.config()));
}

// config.toml is a symbolic link to a 0600 file elsewhere; both edits must reach the target, leave
// the link in place and keep the target's mode.
TEST(CodexConfig, LinkedPrivateConfigIsWrittenThrough) {
  CodexHome h;
  const fs::path real = h.dir / "dotfiles/codex.toml";
  testenv::write_file(real, "model = \"o3\"\n");
  ::chmod(real.c_str(), 0600);
  fs::create_directories(h.config().parent_path());
  fs::create_symlink(real, h.config());
  ASSERT_TRUE(codex_config::upsert_codex_priming_block(kPriming).ok());
  ASSERT_TRUE(codex_config::enable_codex_hooks_feature().ok());
  EXPECT_TRUE(fs::is_symlink(h.config()));
  // The root key model stays after the placed key, as in the "no header" case, and the features
  // table is added at the end.
  EXPECT_EQ(testenv::read_file(real), kKeyWithBlock + "\n\nmodel = \"o3\"\n\n[features]\nhooks = true\n");
  struct stat st{};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// For each file, placement fails with a message holding the expected part; removal fails only when
// the file itself cannot be read or parsed; and the file's bytes stay as written.
TEST(CodexConfig, RefusalsAndReadErrorsLeaveTheFile) {
  struct Case {
    std::string content;
    std::string error;
    bool removal_fails;
  };
  const Case cases[] = {
      {"developer_instructions = 42\n", "developer_instructions is not a string; refusing to modify", false},
      {"\xFF\n", "stream did not contain valid UTF-8", true},
      {"a = 1\nb = = 2\n", " is not valid TOML; refusing to modify (", true},
      {"[t]\nx = 1\n[t]\n", "at line 3, column 1)", true},
      {"x = \"\"\"\nopen\n", " is not valid TOML; refusing to modify (", true},
  };
  for (const auto& c : cases) {
    // A fresh home for each case, so no case's file carries over to the next.
    CodexHome h;
    testenv::write_file(h.config(), c.content);
    auto placed = codex_config::upsert_codex_priming_block(kPriming);
    ASSERT_FALSE(placed.ok());
    EXPECT_NE(placed.error().chain().find(c.error), std::string::npos) << placed.error().chain();
    auto removed = codex_config::remove_codex_priming_block();
    EXPECT_EQ(removed.ok(), !c.removal_fails);
    if (removed) {
      EXPECT_FALSE(removed->changed);
    }
    EXPECT_EQ(testenv::read_file(h.config()), c.content);
  }
  // A hooks value that is neither true nor false is refused, with a message naming the file, the
  // table, the key and the value as written.
  CodexHome h;
  testenv::write_file(h.config(), "[features]\nhooks = 1\n");
  auto feature = codex_config::enable_codex_hooks_feature();
  ASSERT_FALSE(feature.ok());
  EXPECT_EQ(feature.error().chain(),
            h.config().string() + ": [features] hooks = 1 is neither true nor false; refusing to modify");
}

// With no home variables set and the working directory moved into an empty temporary directory,
// both edits must fail and nothing may appear there.
TEST(CodexConfig, WithoutAHomeNothingIsWritten) {
  testenv::TempDir dir;
  testenv::ScopedEnv env(testenv::EnvChanges{{"HOME", std::nullopt}, {"USERPROFILE", std::nullopt}, {"CLAUDE_CONFIG_DIR", std::nullopt}, {"CODEX_HOME", std::nullopt}});
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  const bool placed = codex_config::upsert_codex_priming_block(kPriming).ok();
  const bool enabled = codex_config::enable_codex_hooks_feature().ok();
  // The working directory is restored before dir goes out of scope and is removed.
  fs::current_path(cwd);
  EXPECT_FALSE(placed);
  EXPECT_FALSE(enabled);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
