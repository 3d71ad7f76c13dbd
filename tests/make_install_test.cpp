// `make install` and `make uninstall` as a new user runs them: the program
// lands on the command path with the helper it needs beside it, and goes
// again without taking anything else along.
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/process.hpp"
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

// make in the source tree, with this tree's build: "-o build" takes it as
// made, so that only the target's own recipe runs.
process::Outcome make(const std::string& target, const fs::path& prefix) {
  return run({"make", "--no-print-directory", "-C", QUORVEL_SOURCE_DIR, "-o", "build", "BUILD_DIR=" QUORVEL_BUILD_DIR,
              "PREFIX=" + prefix.string(), target},
             {{"MAKEFLAGS", std::nullopt}, {"MAKELEVEL", std::nullopt}, {"MFLAGS", std::nullopt}});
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
