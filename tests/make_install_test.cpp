// `make install` and `make uninstall` as a new user runs them: the program
// lands on the command path with the helper it needs beside it, and goes
// again without taking anything else along; and it is all `make install`
// builds and fetches.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "support/process.hpp"
#include "support/text.hpp"
#include "testenv/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using testenv::TempDir;

process::Outcome run(const std::vector<std::string>& argv, const testenv::EnvChanges& env) {
  process::RunOptions opts;
  opts.env = env;
  opts.deadline = std::chrono::seconds(120);
  auto r = process::run(argv, opts);
  if (!r) {
    ADD_FAILURE() << "cannot run " << argv[0] << ": " << r.error().chain();
    return {};
  }
  return std::move(r).value();
}

const testenv::EnvChanges kNoOuterMake = {{"MAKEFLAGS", std::nullopt}, {"MAKELEVEL", std::nullopt}, {"MFLAGS", std::nullopt}};

// make in the source tree, with this tree's build: "-o program" takes the
// programs as made, so that only the target's own recipe runs.
process::Outcome make(const std::string& target, const fs::path& prefix) {
  return run({"make", "--no-print-directory", "-C", QUORVEL_SOURCE_DIR, "-o", "program", "BUILD_DIR=" QUORVEL_BUILD_DIR,
              "PREFIX=" + prefix.string(), target},
             kNoOuterMake);
}

// The commands `make <target>` would run for a build directory, one per line.
std::vector<std::string> planned_commands(const std::string& target, const fs::path& build_dir) {
  const auto planned = run({"make", "-n", "--no-print-directory", "-C", QUORVEL_SOURCE_DIR,
                            "BUILD_DIR=" + build_dir.string(), "PREFIX=" + (build_dir / "prefix").string(), target},
                           kNoOuterMake);
  EXPECT_TRUE(planned.success()) << planned.err;
  std::vector<std::string> lines;
  for (const auto line : text::split_lines(planned.out)) lines.emplace_back(line);
  return lines;
}

// What the build a target asks for would make from scratch: the executables
// it links and the sources it compiles, from ninja's list of the commands
// behind the targets that target's `cmake --build` names (all of them when it
// names none).
struct BuildPlan {
  std::set<std::string> linked;
  std::vector<std::string> compiled;
};

BuildPlan plan_of(const std::vector<std::string>& commands) {
  BuildPlan plan;
  const auto build = std::find_if(commands.begin(), commands.end(),
                                  [](const std::string& c) { return c.starts_with("cmake --build "); });
  if (build == commands.end()) {
    ADD_FAILURE() << "no cmake --build among the planned commands";
    return plan;
  }
  const auto words = text::split_white_space(*build);
  std::vector<std::string> argv = {"ninja", "-C", std::string(words.at(2)), "-t", "commands"};
  const auto targets = std::find(words.begin(), words.end(), "--target");
  if (targets == words.end()) {
    argv.emplace_back("all");
  } else {
    for (auto w = targets + 1; w != words.end() && !w->starts_with("-"); ++w) argv.emplace_back(*w);
  }
  const auto listed = run(argv, {});
  EXPECT_TRUE(listed.success()) << listed.out << listed.err;
  for (const auto line : text::split_lines(listed.out)) {
    const auto words_of_line = text::split_white_space(line);
    const auto output = std::find(words_of_line.begin(), words_of_line.end(), "-o");
    if (output == words_of_line.end() || output + 1 == words_of_line.end()) continue;
    if (std::find(words_of_line.begin(), words_of_line.end(), "-c") != words_of_line.end()) {
      plan.compiled.emplace_back(words_of_line.back());
    } else {
      plan.linked.emplace(output[1]);
    }
  }
  return plan;
}

// Where the grammars of the tree this test belongs to were unpacked.
std::string grammars_dir() {
  const std::string cache = testenv::read_file(fs::path(QUORVEL_BUILD_DIR) / "CMakeCache.txt");
  for (const auto line : text::split_lines(cache)) {
    if (line.starts_with("QUORVEL_GRAMMARS_DIR:PATH=")) return std::string(line.substr(line.find('=') + 1));
  }
  return {};
}

// The folder names the fetch script unpacks its grammars in.
std::vector<std::string> grammar_folders() {
  process::RunOptions opts;
  opts.deadline = std::chrono::seconds(60);
  const auto listed = process::run({"bash", std::string(QUORVEL_SOURCE_DIR) + "/scripts/fetch-grammars.sh", "--list"}, opts);
  EXPECT_TRUE(listed.ok() && listed->success());
  std::vector<std::string> out;
  if (!listed.ok()) return out;
  for (const auto line : text::split_lines(listed->out)) {
    const auto words = text::split_white_space(line);
    if (words.size() >= 2) out.push_back("tree-sitter-" + std::string(words[0]) + "-" + std::string(words[1]));
  }
  EXPECT_FALSE(out.empty());
  return out;
}

// What the fetch steps among a target's commands ask npm for, run with an npm
// that only records its arguments, in a directory of third-party packages of
// the caller's where the grammars are already in place.
std::string npm_requests(const std::vector<std::string>& commands, const fs::path& root) {
  const fs::path fake_bin = root / "bin";
  const fs::path log = root / "npm.log";
  testenv::write_file(fake_bin / "npm", "#!/bin/sh\necho \"$*\" >>'" + log.string() + "'\nexit 1\n");
  fs::permissions(fake_bin / "npm", fs::perms::owner_all);
  for (const auto& folder : grammar_folders()) testenv::write_file(root / "third-party" / folder / ".verified", "");
  for (const auto& command : commands) {
    if (!command.starts_with("./scripts/install-deps.sh") && !command.starts_with("./scripts/fetch-")) continue;
    process::RunOptions opts;
    opts.cwd = QUORVEL_SOURCE_DIR;
    opts.deadline = std::chrono::seconds(120);
    opts.env = {{"PATH", fake_bin.string() + ":" + std::getenv("PATH")},
                {"QUORVEL_THIRD_PARTY_DIR", (root / "third-party").string()}};
    const auto ran = process::run({"sh", "-c", command}, opts);
    EXPECT_TRUE(ran.ok() && ran->success()) << command << (ran.ok() ? ran->err : ran.error().chain());
  }
  return fs::exists(log) ? testenv::read_file(log) : "";
}

// `make install` and `make demo` build the two programs (and the library
// they link) in a fresh build directory, nothing of the tests, benchmarks or
// fuzzer, and fetch no agent client; `make test` builds and fetches it all.
TEST(MakeInstall, InstallAndDemoBuildOnlyTheProgramsAndFetchNoAgentClients) {
  TempDir tmp;
  const fs::path fresh = tmp / "build";
  const auto configured = run({"cmake", "-S", QUORVEL_SOURCE_DIR, "-B", fresh.string(), "-G", "Ninja",
                               "-DQUORVEL_GRAMMARS_DIR=" + grammars_dir()},
                              {});
  ASSERT_TRUE(configured.success()) << configured.out << configured.err;

  for (const std::string target : {"install", "demo"}) {
    SCOPED_TRACE(target);
    const auto commands = planned_commands(target, fresh);
    EXPECT_EQ(npm_requests(commands, tmp / target), "");
    const BuildPlan plan = plan_of(commands);
    EXPECT_EQ(plan.linked, (std::set<std::string>{"quorvel-code", "leiden_helper"}));
    for (const auto& step : plan.compiled) {
      EXPECT_EQ(step.find("_test.cpp"), std::string::npos) << step;
      // Within the source tree: a checkout may sit in a folder named *bench.
      const std::string source = std::string(QUORVEL_SOURCE_DIR) + "/";
      const std::string in_tree = step.starts_with(source) ? step.substr(source.size()) : step;
      EXPECT_EQ(in_tree.find("bench/"), std::string::npos) << step;
      EXPECT_EQ(step.find("_fuzz"), std::string::npos) << step;
    }
  }

  const auto commands = planned_commands("test", fresh);
  EXPECT_THAT(npm_requests(commands, tmp / "test"), testing::HasSubstr("@anthropic-ai/claude-code@"));
  EXPECT_TRUE(plan_of(commands).linked.contains("quorvel_tests"));
}

TEST(MakeInstall, PutsTheProgramOnTheCommandPathAndTakesItOff) {
  TempDir tmp;
  const fs::path prefix = tmp / "prefix";
  const fs::path bin = prefix / "bin";
  testenv::write_file(bin / "someone-elses", "x");

  const auto installed = make("install", prefix);
  ASSERT_TRUE(installed.success()) << installed.out << installed.err;
  for (const char* name : {"quorvel-code", "leiden_helper"}) {
    EXPECT_EQ(::access((bin / name).c_str(), X_OK), 0) << name;
  }

  // Found on the command path as the shell functions find it, the installed
  // program builds an index: that needs leiden_helper, which it finds beside
  // itself (nothing else points at it).
  const fs::path repo = tmp / "repo";
  testenv::write_file(repo / "app/core.py", "import util\ndef run():\n    return util.needle()\n");
  testenv::write_file(repo / "app/util.py", "def needle():\n    return 1\n");
  testenv::init_repo(repo);
  const fs::path out = tmp / "index";
  auto env = testenv::isolated_env(tmp.path());
  env.insert(env.end(), {{"PATH", bin.string() + ":/usr/bin:/bin"},
                         {"QUORVEL_LEIDEN_BIN", std::nullopt},
                         {"QUORVEL_SKIP_MIGRATIONS", "1"},
                         {"QUORVEL_SKIP_DAEMON_WARM", "1"},
                         {"QUORVEL_TELEMETRY_DISABLED", "1"}});
  const auto built =
      run({"sh", "-c", "command -v quorvel-code && quorvel-code build --repo-path \"$1\" --out-dir \"$2\" --quiet",
           "sh", repo.string(), out.string()},
          env);
  EXPECT_TRUE(built.success()) << built.out << built.err;
  EXPECT_EQ(built.out, (bin / "quorvel-code").string() + "\n");
  EXPECT_TRUE(fs::exists(out / "kg.json"));

  const auto removed = make("uninstall", prefix);
  ASSERT_TRUE(removed.success()) << removed.out << removed.err;
  EXPECT_FALSE(fs::exists(bin / "quorvel-code"));
  EXPECT_FALSE(fs::exists(bin / "leiden_helper"));
  EXPECT_EQ(testenv::read_file(bin / "someone-elses"), "x");
}

}  // namespace
