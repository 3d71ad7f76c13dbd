// Builds after a commit that changes JavaScript and TypeScript files, run as
// a user runs them (the binary, a real git repository): the index they
// write is the one a full rebuild writes, byte for byte, while the
// reference layer resolves again only the files a change can reach.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testenv/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using testenv::TempDir;
using testenv::git;
using testenv::read_file;
using testenv::write_file;

process::Outcome build_repo(const TempDir& home, const fs::path& repo, const fs::path& out,
                            std::vector<std::string> extra = {}) {
  testenv::RunSpec spec;
  spec.args = {"build", "--repo-path", repo.string(), "--out-dir", out.string()};
  spec.args.insert(spec.args.end(), extra.begin(), extra.end());
  spec.env = testenv::isolated_env(home.path());
  spec.env.emplace_back("QUORVEL_SKIP_DAEMON_WARM", "1");
  spec.env.emplace_back("QUORVEL_SKIP_MIGRATIONS", "1");
  spec.env.emplace_back("QUORVEL_PROFILE", "1");
  spec.cwd = home.path().string();
  return testenv::run_cli(spec);
}

void replace_in(const fs::path& file, const std::string& from, const std::string& to) {
  std::string text = read_file(file);
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << file << ": " << from;
  text.replace(at, from.size(), to);
  write_file(file, text);
}

// "resolved again" of the build's profile: how many files of how many.
std::pair<int, int> resolved_again(const std::string& err) {
  const size_t at = err.find(" files resolved again");
  if (at == std::string::npos) return {-1, -1};
  const size_t line = err.rfind(':', at);
  int again = -1;
  int of = -1;
  if (std::sscanf(err.c_str() + line + 1, " %d of %d", &again, &of) != 2) return {-1, -1};
  return {again, of};
}

// A TypeScript library reached through a barrel (`export *`), its users;
// a JavaScript constructor with prototype members and its user; a call
// whose receiver cannot be told, matched by its method name; and files that
// use none of it.
void write_repo(const fs::path& repo) {
  write_file(repo / "lib/shapes.ts",
             "export class Square {\n  area(): number { return 4; }\n}\n\n"
             "export class Circle {\n  area(): number { return 3; }\n}\n\n"
             "export function make() {\n  return new Square();\n}\n");
  write_file(repo / "lib/index.ts", "export * from './shapes';\n");
  write_file(repo / "lib/shapes.test.ts",
             "import { make } from './shapes';\n\nit('makes', () => {\n  make();\n});\n");
  write_file(repo / "lib/other.ts", "export function make() {\n  return 0;\n}\n");
  write_file(repo / "app/use.ts", "import { make } from '../lib';\n\nexport function go() {\n  return make();\n}\n");
  write_file(repo / "app/area.ts",
             "import { make } from '../lib';\n\nexport function size(): number {\n  return make().area();\n}\n");
  write_file(repo / "app/guess.js", "function poke(o) {\n  return o.uniqueMethod();\n}\n");
  write_file(repo / "web/thing.js",
             "function Thing() {}\nThing.prototype.run = function () { return 1; };\nmodule.exports = { Thing };\n");
  write_file(repo / "web/user.js",
             "const { Thing } = require('./thing');\nfunction main() {\n  const t = new Thing();\n"
             "  t.run();\n  return t.extra();\n}\nmodule.exports = { main };\n");
  for (int i = 0; i < 12; ++i) {
    const std::string n = std::to_string(i);
    write_file(repo / ("misc/m" + n + ".ts"), "export function m" + n + "(x: number) {\n  return x + " + n + ";\n}\n");
  }
}

// After each commit, kg.graph.json, kg.json and kg.refs are the full
// rebuild's; most edits reach files they do not touch (through an import
// and a barrel, a guessed method name), so resolving again too few of them
// shows.
TEST(BuildOtherLanguagesIncremental, AChangeGivesTheFullRebuildsBytes) {
  TempDir home;
  const auto repo = home / "repo";
  write_repo(repo);
  testenv::init_repo(repo);
  ASSERT_EQ(build_repo(home, repo, home / "inc").code, 0);
  struct Edit {
    std::string what;
    std::function<void()> apply;
    int most_again;     // at most this many files are resolved again
    bool graph_patched;  // the stored graph is patched, not made again
  };
  const auto shapes = repo / "lib/shapes.ts";
  const std::vector<Edit> edits = {
      {"an export whose return type changes, imported through a barrel",
       [&] { replace_in(shapes, "return new Square();", "return new Circle();"); }, 6, true},
      {"an imported function no longer exported", [&] { replace_in(shapes, "export function make()", "function make()"); },
       6, true},
      {"a barrel that re-exports a name from elsewhere",
       [&] { replace_in(repo / "lib/index.ts", "export *", "export { make } from './other';\nexport *"); }, 4, true},
      {"a method whose name a call elsewhere guessed by",
       [&] { replace_in(shapes, "  area(): number { return 3; }", "  area(): number { return 3; }\n  uniqueMethod() {}"); },
       6, true},
      {"a file nothing reads", [&] { replace_in(repo / "misc/m3.ts", "return x + 3;", "return Math.max(x, 3);"); }, 1,
       true},
      {"a changed file that reads others",
       [&] { replace_in(repo / "web/user.js", "return t.extra();", "return t.run() + 1;"); }, 1, true},
      {"an import moved from the barrel to the file behind it",
       [&] { replace_in(repo / "app/area.ts", "from '../lib';", "from '../lib/shapes';"); }, 1, true},
      {"an import added",
       [&] { replace_in(repo / "app/use.ts", "import { make }", "import { m1 } from '../misc/m1';\nimport { make }"); },
       1, true},
      {"a test file's edit (other files' tested_by edges follow its imports)",
       [&] { replace_in(repo / "lib/shapes.test.ts", "from './shapes'", "from './other'"); }, 1, false},
  };
  for (const Edit& edit : edits) {
    edit.apply();
    git(repo, {"add", "-A"});
    git(repo, {"commit", "-qm", "change"});
    const auto inc = build_repo(home, repo, home / "inc");
    ASSERT_EQ(inc.code, 0) << edit.what << ": " << inc.err;
    const auto [again, of] = resolved_again(inc.err);
    EXPECT_GE(again, 1) << edit.what << ": " << inc.err;
    EXPECT_LE(again, edit.most_again) << edit.what << ": " << again << " of " << of;
    const std::string mode = read_file(home / "inc" / "meta.json");
    EXPECT_EQ(mode.find("\"mode\": \"full\"") == std::string::npos, edit.graph_patched) << edit.what << ": " << mode;
    ASSERT_EQ(build_repo(home, repo, home / "full", {"--rebuild"}).code, 0);
    for (const char* name : {"kg.graph.json", "kg.json", "kg.refs"}) {
      EXPECT_TRUE(read_file(home / "inc" / name) == read_file(home / "full" / name)) << edit.what << ": " << name;
    }
  }
}

}  // namespace
