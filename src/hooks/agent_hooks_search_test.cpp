#include "hooks/agent_hooks_search.hpp"

#include <gtest/gtest.h>

#include "testenv/kg_fixture.hpp"
#include "testenv/test_env.hpp"

namespace agent_hooks {
namespace {

using kg_lookup::GrepMatch;

TEST(SearchCommands, RecognisesSearches) {
  struct Case {
    std::string command;
    bool search;
  } cases[] = {
      {"rg foo", true},           {"   rg foo", true},       {"time grep -n x", true}, {"sudo rg x", true},
      {"ripgrep x", true},        {"ack x", true},           {"ag x", true},           {"rg-foo x", true},
      {"grep.exe x", true},       {";rg foo", true},         {"| grep x", true},       {"\trg\tfoo", true},
      {"\xE3\x80\x80rg x", true},  // an ideographic space
      {"rg", true},               {"sudo time rg x", false}, {"rgx foo", false},       {"agent run", false},
      {"cat f | grep x", false},  {"echo rg", false},        {"", false},              {" ;& |", false},
      {"RG foo", false},          {"rg\xC3\xA9 x", false},   // no word boundary before a letter of any script
  };
  for (const auto& c : cases) EXPECT_EQ(is_search_command(c.command), c.search) << c.command;
}

TEST(SearchCommands, SingleFileTarget) {
  struct Case {
    std::string command;
    std::optional<std::string> target;
  } cases[] = {
      {"grep -n foo src/a.py", "src/a.py"},
      {"rg foo main.py", "main.py"},
      {"rg foo", std::nullopt},
      {"grep -rn foo src/a.py", std::nullopt},
      {"grep -Rn foo a.py", std::nullopt},
      {"rg --recursive foo a.py", std::nullopt},
      {"rg --hidden foo a.py", "a.py"},
      {"rg -- foo a.py", "a.py"},
      {"grep - foo a.py", "a.py"},
      {"rg foo src", std::nullopt},
      {"rg foo src/", "src/"},
      {"rg -g x foo a.py", "a.py"},
      {"grep -e foo", std::nullopt},
      {"cat a.py | grep x", std::nullopt},
      {"grep x a.py | head", "a.py"},
      {"grep x a.py>out.txt", "a.py"},
      {"time grep -n x a.py", "a.py"},
      {"grep -n foo \"a.py\"", "a.py"},
      {"grep -n foo 'dir/a.py'", "dir/a.py"},
      {"grep -n foo \"my file.py\"", std::nullopt},  // split first: neither piece loses its quote
      {"grep -n foo caf\xC3\xA9.py", "caf\xC3\xA9.py"},
      {"grep -n foo a.\xC3\xA9", "a.\xC3\xA9"},  // word characters of any script
  };
  for (const auto& c : cases) EXPECT_EQ(single_file_target(c.command), c.target) << c.command;
}

TEST(SearchCommands, ParsesGrepOutput) {
  struct Case {
    std::string text;
    std::optional<std::string> default_path;
    std::vector<GrepMatch> hits;
  } cases[] = {
      {"src/a.py:12:    return x   \n", std::nullopt, {{"src/a.py", 12, "    return x"}}},
      {"\x1b[0m\x1b[35msrc/a.py\x1b[0m:\x1b[0m\x1b[32m12\x1b[0m:x \x1b[1;31mfoo\x1b[0m\n", std::nullopt,
       {{"src/a.py", 12, "x foo"}}},
      {"12:34:x\n", std::nullopt, {}},
      {"12:34:x\n", "a.py", {{"a.py", 12, "34:x"}}},
      {"a.py:3:x\na.py:9:y\nb.py:1:\n", std::nullopt, {{"a.py", 3, "x"}, {"b.py", 1, ""}}},
      {"Binary file a.bin matches\n", std::nullopt, {}},
      {"src/a.py\r\nsrc/b.py\n\n", std::nullopt, {{"src/a.py", {}, {}}, {"src/b.py", {}, {}}}},
      {"C:\\dir\\f.py:3:x\n", std::nullopt, {{"C:\\dir\\f.py:3:x", {}, {}}}},
      {"x.py:4294967296:y\nz.py:4294967295:w\n", std::nullopt, {{"x.py", 0, "y"}, {"z.py", 4294967295u, "w"}}},
      {"q.py:\xD9\xA1\xD9\xA2:arabic digits\n", std::nullopt, {{"q.py", 0, "arabic digits"}}},
      {"src/a.py-11-context line\n--\nsrc/a.py:12:hit\n", std::nullopt, {{"src/a.py", 12, "hit"}}},
      {"src/a.py-11-ctx\n", std::nullopt, {{"src/a.py-11-ctx", {}, {}}}},
      {"no path here\n7:with default\n", "f.c", {{"f.c", 7, "with default"}}},
      {"src/a.py:2\n", std::nullopt, {{"src/a.py:2", {}, {}}}},  // a count line
      {"tab\tsep.py\n", std::nullopt, {{"tab\tsep.py", {}, {}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_grep_output(c.text, c.default_path), c.hits) << c.text;
  // Reading stops at the cap of distinct paths; repeats do not count.
  EXPECT_EQ(parse_grep_output("a.py:1:x\na.py:2:y\nb.py:3:z\nc.py:4:w\n", std::nullopt, 2),
            (std::vector<GrepMatch>{{"a.py", 1, "x"}, {"b.py", 3, "z"}}));
}

TEST(SearchCommands, DropsLinesOfIndexFiles) {
  testenv::TempDir tmp;
  std::filesystem::create_directories(tmp / "repo/.git/quorvel-code");
  std::filesystem::create_directories(tmp / "repo/docs/.git/quorvel-code-old");
  std::filesystem::create_directories(tmp / "repo/.git/worktrees/fix/quorvel-code");
  testenv::write_file(tmp / "repo/.git/quorvel-code/kg.json", "{}");
  testenv::write_file(tmp / "repo/.git/quorvel-code/kg.graph.json", "{}");
  testenv::write_file(tmp / "repo/2024-notes.md", "x\n");
  const std::string cwd = (tmp / "repo").string();
  const std::string abs = cwd + "/.git/quorvel-code/kg.json";
  struct Case {
    std::string output;
    std::optional<std::string> kept;  // nullopt: unchanged
  } cases[] = {
      {"a.py:1:x\n", std::nullopt},
      {"", std::nullopt},
      {"a.py:1:x\n.git/quorvel-code/kg.json:3:x\nb.py:2:x", "a.py:1:x\nb.py:2:x"},
      {"./.git/quorvel-code/kg.graph.json:1:{\"x\":1}\n./a.py:1:x\n", "./a.py:1:x\n"},
      {abs + ":1:x\n" + abs + "-2-ctx\n--\n", ""},
      // grep's context groups: the separator goes with the group after it.
      {"a.py-1-x\na.py:2:y\n--\n.git/quorvel-code/kg.json:1:z\n--\nb.py:3:w\n", "a.py-1-x\na.py:2:y\n--\nb.py:3:w\n"},
      {".git/quorvel-code/kg.json:1:z\n--\nb.py:3:w\n--\nc.py:4:v\n", "b.py:3:w\n--\nc.py:4:v\n"},
      {"a.py:2:y\n--\n.git/quorvel-code/kg.json:1:z\n", "a.py:2:y\n"},
      {"a.py:2:y\n\x1b[36m\x1b[K--\x1b[m\x1b[K\n.git/quorvel-code/kg.json:1:z\n", "a.py:2:y\n"},
      {".git/quorvel-code/kg.json\n.git/quorvel-code/kg.graph.json\n", ""},  // file names only
      {".git/quorvel-code/kg.json:12\n", ""},                                // a count
      {"Binary file .git/quorvel-code/x.bin matches\nBinary file a.bin matches\n", "Binary file a.bin matches\n"},
      {"grep: ./.git/quorvel-code/x.bin: binary file matches\n", ""},
      {".git/quorvel-code/x.bin: binary file matches (found \"\\0\" byte around offset 5)\n", ""},
      {"\x1b[35m.git/quorvel-code/kg.json\x1b[m\x1b[K:\x1b[32m1\x1b[m:x\r\n", ""},
      {"a.py:1:\xff\n.git/quorvel-code/kg.json:1:\xfe\n", "a.py:1:\xff\n"},  // bytes, not text
      // A linked worktree's own index, kept in the main git directory.
      {"./.git/worktrees/fix/quorvel-code/kg.graph.json:1:{}\n./a.py:1:x\n", "./a.py:1:x\n"},
      // Not an index file: the directory does not exist here, the segment is
      // not a path's start, or it stands after the line's first ':'.
      {"sub/.git/quorvel-code/kg.json:1:x\n", std::nullopt},
      {"docs/.git/quorvel-code-old/a:1:x\n", std::nullopt},
      {"my.git/quorvel-code/kg.json:1:x\n", std::nullopt},
      {"notes.md:3:see .git/quorvel-code/kg.json\n", std::nullopt},
      {"notes.md-3-see ./.git/quorvel-code/kg.json\n", std::nullopt},
      {".git/worktrees/other/quorvel-code/kg.json:1:x\n", std::nullopt},
      {".git/worktrees//quorvel-code/kg.json:1:x\n", std::nullopt},
      {".git/worktrees/fix/logs/quorvel-code/x:1:x\n", std::nullopt},
      // Under rg's headings (at a terminal): an index file's heading, its
      // numbered lines and one blank line beside them.
      {"a.py\n1:x\n\n.git/quorvel-code/kg.graph.json\n1:{}\n2-c\n--\n9:y\n\nb.py\n2:z\n", "a.py\n1:x\n\nb.py\n2:z\n"},
      {".git/quorvel-code/kg.graph.json\n1:{}\n\na.py\n1:x\n", "a.py\n1:x\n"},
      {"a.py\n1:x\n\n.git/quorvel-code/kg.graph.json\n1:{}\n", "a.py\n1:x\n"},
      {"a.py\n1:x\n\n.git/quorvel-code/kg.json\n1:{}\n\n.git/quorvel-code/kg.graph.json\n1:{}\n\nb.py\n1:y\n",
       "a.py\n1:x\n\nb.py\n1:y\n"},
      {"\x1b[35m.git/quorvel-code/kg.json\x1b[0m\n\x1b[32m1\x1b[0m:{}\n", ""},
      // A numbered line far longer than the start held, and lines without
      // numbers (rg -N), up to the blank line that ends the group.
      {"a.py\n1:x\n\n.git/quorvel-code/kg.graph.json\n1:{\"v\":\"" + std::string(200, 'x') + "\"}\n\nb.py\n2:z\n",
       "a.py\n1:x\n\nb.py\n2:z\n"},
      {"\x1b[0m\x1b[35m.git/quorvel-code/kg.json\x1b[0m\n\x1b[0m\x1b[32m1\x1b[0m:" + std::string(200, 'y') + "\n",
       ""},
      {".git/quorvel-code/kg.json\n{\"v\": 1}\n" + std::string(200, 'z') + "\n\na.py\nx\n", "a.py\nx\n"},
      // A list of files (rg -l): the name after an index file's is no line
      // number, and other blank lines stay.
      {".git/quorvel-code/kg.json\n2024-notes.md\n", "2024-notes.md\n"},
      {"a.py\n\n\nb.py\n\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(without_index_lines(c.output, cwd), c.kept) << c.output;
    // Fed in pieces, with a line's start held up to a small limit, the bytes
    // that go on are the same.
    for (const size_t step : {size_t{1}, size_t{5}}) {
      std::string kept;
      IndexLineFilter filter(cwd, [&kept](std::string_view bytes) { kept.append(bytes); }, 40);
      for (size_t at = 0; at < c.output.size(); at += step) filter.feed(std::string_view(c.output).substr(at, step));
      filter.finish();
      EXPECT_EQ(kept, c.kept.value_or(c.output)) << c.output << " in pieces of " << step;
      EXPECT_EQ(filter.dropped(), c.kept.has_value());
    }
  }
  // Whole lines that show no index file go on as one run of the piece fed:
  // here all but the held blank line, then the line after it.
  std::vector<std::string_view> runs;
  IndexLineFilter whole(cwd, [&runs](std::string_view bytes) { runs.push_back(bytes); });
  const std::string piece = "a.py:1:x\n\nb.py:2:y\nc.py:3:z\n\n";
  whole.feed(piece);
  EXPECT_EQ(runs, (std::vector<std::string_view>{"a.py:1:x\n\nb.py:2:y\nc.py:3:z\n"}));
  EXPECT_EQ(runs.front().data(), piece.data());
  whole.feed(".git/quorvel-code/kg.json:1:x\nd.py:4:w\n");
  whole.finish();
  EXPECT_EQ(runs.size(), size_t{3});
  EXPECT_EQ(runs.back(), "d.py:4:w\n");
  // A line longer than the limit is decided by its start and passed on whole.
  std::string long_line = "a.py:1:" + std::string(100, 'x') + "\n.git/quorvel-code/kg.json:1:" +
                          std::string(100, 'y') + "\nb.py:2:z";
  std::string kept;
  IndexLineFilter filter(cwd, [&kept](std::string_view bytes) { kept.append(bytes); }, 30);
  for (size_t at = 0; at < long_line.size(); at += 3) filter.feed(std::string_view(long_line).substr(at, 3));
  filter.finish();
  EXPECT_EQ(kept, "a.py:1:" + std::string(100, 'x') + "\nb.py:2:z");
  // Relative paths are taken from the directory given.
  EXPECT_EQ(without_index_lines("repo/.git/quorvel-code/kg.json:1:x\n", tmp.path().string()), "");
  EXPECT_EQ(without_index_lines("repo/.git/quorvel-code/kg.json:1:x\n", cwd), std::nullopt);
}

// One output read under each road's rules.
TEST(SearchCommands, OneLineReaderUnderEachRoadsRules) {
  const std::string output =
      "a.py:3:x = 1\n"
      "b.py:7\n"
      "12:only a number\n"
      "\x1b[35mc.py\x1b[0m:1:y\n"
      "--\n"
      "Binary file d.bin matches\n"
      " e.py:1:indented\n"
      "f/g.py\n"
      "a.py:9:again\n";
  const auto paths = [](const std::vector<GrepMatch>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.path + (h.line_num ? ":" + std::to_string(*h.line_num) : "") +
                                             (h.line_text ? ":" + *h.line_text : ""));
    return out;
  };
  GrepLineRules bash;
  bash.strip_colour = true;
  bash.default_path = "t.py";
  EXPECT_EQ(paths(parse_grep_lines(output, bash)),
            (std::vector<std::string>{"a.py:3:x = 1", "b.py:7", "t.py:12:only a number", "c.py:1:y",
                                      " e.py:1:indented", "f/g.py"}));
  GrepLineRules grep_tool;
  grep_tool.line_text_optional = true;
  EXPECT_EQ(paths(parse_grep_lines(output, grep_tool)),
            (std::vector<std::string>{"a.py:3:x = 1", "b.py:7", "\x1b[35mc.py\x1b[0m:1:y", " e.py:1:indented",
                                      "f/g.py"}));
  GrepLineRules shim;
  shim.path_before_colon = true;
  EXPECT_EQ(paths(parse_grep_lines(output, shim)),
            (std::vector<std::string>{"a.py", "b.py", "\x1b[35mc.py\x1b[0m", "f/g.py"}));
  shim.max_paths = 2;
  EXPECT_EQ(paths(parse_grep_lines(output, shim)), (std::vector<std::string>{"a.py", "b.py"}));
}

}  // namespace
}  // namespace agent_hooks
