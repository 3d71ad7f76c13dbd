#include "mcp/mcp_stdio.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace mcp_stdio {
namespace {

// What the splitter reports for the pieces, lines as they are and a
// refused line as "<too long>".
std::vector<std::string> split(size_t max, const std::vector<std::string>& pieces, bool finish = true) {
  std::vector<std::string> seen;
  LineSplitter splitter(max, {[&](std::string_view line) { seen.emplace_back(line); },
                              [&] { seen.emplace_back("<too long>"); }});
  for (const auto& p : pieces) splitter.take(p);
  if (finish) splitter.finish();
  return seen;
}

TEST(McpStdio, SplitsLinesWhateverThePieces) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {{"a\nb\n"}, {"a", "b"}},
      {{"a", "b\n", "c\n"}, {"ab", "c"}},
      {{"\n\n"}, {"", ""}},
      {{"abc\nde"}, {"abc", "de"}},                      // the last line needs no "\n"
      {{"12345678\n"}, {"12345678"}},                    // exactly the bound
      {{"1234", "5678", "\nx\n"}, {"12345678", "x"}},    // the bound, in pieces
      {{"123456789\nok\n"}, {"<too long>", "ok"}},       // one past it
      {{"12345", "6789", "0123", "\nok\n"}, {"<too long>", "ok"}},  // refused once, skipped to its end
      {{"123456789"}, {"<too long>"}},                   // refused at the end of input
      {{"123456789", "\n", "12345678\n"}, {"<too long>", "12345678"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split(8, c.pieces), c.lines) << "first piece: " << c.pieces.front();
  }
}

TEST(McpStdio, ServesEachLineAndStopsAtTheEndOfInput) {
  int in[2];
  int out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  const std::string input = "one\n" + std::string(20, 'x') + "\n\ntwo";
  ASSERT_TRUE(write_all(in[1], input));
  ::close(in[1]);
  serve(
      in[0], out[1], 8,
      [](std::string_view line) -> std::optional<std::string> {
        if (line.empty()) return std::nullopt;
        return "got " + std::string(line);
      },
      [] { return std::string("refused"); });
  ::close(in[0]);
  ::close(out[1]);
  std::string written;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) written.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  EXPECT_EQ(written, "got one\nrefused\ngot two\n");
}

}  // namespace
}  // namespace mcp_stdio
