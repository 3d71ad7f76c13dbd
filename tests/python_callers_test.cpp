// The callers and tests that `context` gives for Python symbols, against
// jedi's, on real projects fetched at pinned versions from Debian's archive:
// a small run of the callers benchmark (bench/python_refs) that holds the
// program to the benchmark's goals. It measures click's sampled functions,
// methods and classes, and standard-library symbols whose callers a name
// alone gets wrong (a `dedent` that optparse defines too, a `run` that
// subprocess and asyncio have, a `copyfileobj` defined twice, an `extract`
// nested elsewhere), each called by the tests beside it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/json.hpp"
#include "testenv/test_env.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kStdlibTargets[] = {
    "textwrap.py:dedent",
    "textwrap.py:indent",
    "textwrap.py:TextWrapper.wrap",
    "shutil.py:copyfileobj",
    "tarfile.py:copyfileobj",
    "shutil.py:rmtree",
    "traceback.py:StackSummary.extract",
    "traceback.py:format_exception",
    "unittest/case.py:TestCase.run",
};

TEST(PythonCallers, MatchJediOnClickAndStandardLibrarySymbols) {
  const std::string source = QUORVEL_SOURCE_DIR;
  const auto fetched = process::run({source + "/scripts/fetch-python-corpora.sh", "click", "stdlib"});
  ASSERT_TRUE(fetched) << fetched.error().chain();
  ASSERT_EQ(fetched->code, 0) << "fetching the corpora from Debian's archive failed:\n" << fetched->err;
  std::vector<std::string> args = {"/usr/bin/python3", source + "/bench/python_refs/refbench.py", "--bin",
                                   testenv::bin_path(), "--per-kind", "6", "--jobs", "2", "--check-goals"};
  for (size_t start = 0; start < fetched->out.size();) {
    const size_t end = fetched->out.find('\n', start);
    const std::string line = fetched->out.substr(start, end - start);
    start = end == std::string::npos ? fetched->out.size() : end + 1;
    const size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    args.insert(args.end(), {"--corpus", line.substr(0, space) + "=" + line.substr(space + 1)});
  }
  for (const char* target : kStdlibTargets) args.insert(args.end(), {"--target", std::string("stdlib=") + target});
  testenv::TempDir tmp;
  const fs::path figures = tmp / "figures.json";
  args.insert(args.end(), {"--json", figures.string(), "--disagreements", (tmp / "disagreements.txt").string()});

  const auto run = process::run(args);
  ASSERT_TRUE(run) << run.error().chain();
  ASSERT_TRUE(run->exited && (run->code == 0 || run->code == 1))
      << "the comparison did not run to its end (Debian's python3-jedi installed?):\n"
      << run->out << run->err;
  const auto doc = json::parse(testenv::read_file(figures));
  ASSERT_TRUE(doc) << run->out;
  const json::Value& f = doc->root;
  // A whole comparison: every target asked, callers on both sides, the stdlib's tests seen.
  EXPECT_GE(f["targets"].get<int>(), 20) << run->out;
  EXPECT_GT(f["reference"].get<int>(), 100) << run->out;
  EXPECT_GT(f["listed"].get<int>(), 0) << run->out;
  EXPECT_GT(f["direct_tests"].get<int>(), 5) << run->out;

  EXPECT_TRUE(f["unmet"].empty()) << run->out;
  EXPECT_EQ(run->code, 0) << run->out;
}

}  // namespace
