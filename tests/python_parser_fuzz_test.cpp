// Runs the sanitized mutation fuzzer of the Python parser for a bounded time
// (a fixed seed, so that a failure reproduces): no sanitizer report, crash,
// hang or leak.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "testenv/test_env.hpp"

namespace {

namespace fs = std::filesystem;

TEST(PythonParserFuzzTest, MutatedSourcesNeverCrashHangOrLeak) {
  const std::string source_dir = QUORVEL_SOURCE_DIR;
  std::vector<std::string> argv = {std::string(QUORVEL_BUILD_DIR) + "/python_parser_fuzz", "20",
                                   source_dir + "/tests/data/python_syntax_cases.txt",
                                   source_dir + "/tests/data/python_ast_dump.py",
                                   source_dir + "/scripts/gen-python-unicode.py"};
  // some standard-library modules as seeds, when python3 is there
  auto stdlib = process::run({"python3", "-c", "import sysconfig; print(sysconfig.get_paths()['stdlib'])"});
  if (stdlib.ok() && stdlib->success()) {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(std::string(stdlib->out.substr(0, stdlib->out.find('\n'))), ec)) {
      if (e.path().extension() == ".py" && e.file_size(ec) < 60000) files.push_back(e.path().string());
    }
    std::sort(files.begin(), files.end());
    for (size_t i = 0; i < files.size(); i += 4) argv.push_back(files[i]);
  }
  testenv::TempDir dir;
  process::RunOptions options;
  options.cwd = dir.path().string();
  options.deadline = std::chrono::seconds(180);
  // A hang is a parse that runs on: five seconds of processor time is far
  // beyond any parse of these inputs, however loaded the machine.
  options.env = {{"FUZZ_SEED", "20240601"}, {"FUZZ_PARSE_CPU_LIMIT", "5"}};
  auto run = process::run(argv, options);
  ASSERT_TRUE(run.ok()) << run.error().message();
  EXPECT_TRUE(run->success()) << run->out << run->err;
  EXPECT_NE(run->out.find("no failures"), std::string::npos) << run->out << run->err;
  EXPECT_FALSE(fs::exists(dir / "python_parser_fuzz_crash.py"));
}

}  // namespace
