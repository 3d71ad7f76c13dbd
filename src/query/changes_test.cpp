/*
 * Tests two things the change mapping relies on. The first is same_code, which decides whether a
 * modified Python definition counts as a docstring or comment change. The second is
 * diff_hunks::parse reading git diff output with renames, quoted paths and mode-only changes.
 */
#include "query/changes.hpp"

#include <gtest/gtest.h>

#include <string>

#include "query/diff_hunks.hpp"

namespace {

// Two versions of a definition: the same code, or not.
TEST(Changes, TellsDocstringsAndCommentsFromCode) {
  // The definition is indented as if cut from a class body. same_code prepends its own block
  // opener, so text like this still tokenizes.
  const std::string before =
      "    def price(self):\n"
      "        \"\"\"Sum the order.\"\"\"\n"
      "        return total(self.items)  # all of them\n";
  struct Case {
    std::string name;
    std::string after;
    bool same;
  };
  const Case cases[] = {
      {"as it was", before, true},
      {"another docstring",
       "    def price(self):\n        \"\"\"Add up the order.\n\n        More.\n        \"\"\"\n        return total(self.items)  # all of them\n",
       true},
      {"no docstring, other comments",
       "    def price(self):\n        # first\n\n        return total(self.items)\n", true},
      {"a string statement between statements",
       "    def price(self):\n        \"\"\"Sum the order.\"\"\"\n        'note'\n        return total(self.items)\n", true},
      {"other layout inside brackets",
       "    def price(self):\n        \"\"\"Sum the order.\"\"\"\n        return total(\n            self.items)\n", true},
      {"code changed", "    def price(self):\n        \"\"\"Sum the order.\"\"\"\n        return total(self.items) + 1\n", false},
      {"a string that is a value", "    def price(self):\n        return \"\"\"Sum the order.\"\"\"\n", false},
      {"a string argument changed",
       "    def price(self):\n        \"\"\"Sum the order.\"\"\"\n        return total(self.items, 'x')\n", false},
      {"not Python", "    def price(self):\n        return $\n", false},
  };
  // A string is dropped only when its statement holds nothing but strings, so a returned docstring
  // stays code. The "$" fails to tokenize, which makes same_code false.
  for (const auto& c : cases) EXPECT_EQ(changes::same_code(before, c.after), c.same) << c.name;
}

// git's diff with renames found: a rename without a change of content has
// no "---" and "+++" lines; a change of mode alone names no path.
TEST(Changes, ReadsRenamesAndChangesWithoutPaths) {
  const std::string diff =
      "diff --git a/pkg/b.py b/pkg/orders.py\n"
      "similarity index 100%\n"
      "rename from pkg/b.py\n"
      "rename to pkg/orders.py\n"
      "diff --git a/a/x.py b/a/y.py\n"
      "similarity index 90%\n"
      "rename from a/x.py\n"
      "rename to \"a/\\303\\251.py\"\n"
      "--- a/a/x.py\n"
      "+++ \"b/a/\\303\\251.py\"\n"
      "@@ -2 +2 @@ def f():\n"
      "-    return 1\n"
      "+    return 2\n"
      "diff --git a/run.sh b/run.sh\n"
      "old mode 100644\n"
      "new mode 100755\n";
  const auto files = diff_hunks::parse(diff);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].old_path, "pkg/b.py");
  EXPECT_EQ(files[0].new_path, "pkg/orders.py");
  // A rename with full similarity has no hunks, so both line lists are empty. map then reports it
  // as a rename and leaves it out of changed_files.
  EXPECT_TRUE(files[0].old_lines.empty() && files[0].new_lines.empty());
  EXPECT_EQ(files[1].old_path, "a/x.py");
  // git's quoted path with octal escapes comes back as raw UTF-8 bytes, without the quotes or the
  // b/ prefix.
  EXPECT_EQ(files[1].new_path, "a/\xc3\xa9.py");
  ASSERT_EQ(files[1].new_lines.size(), 1u);
  EXPECT_EQ(files[1].new_lines[0].first, 2u);
  // A mode-only change yields an entry with neither path, and map skips such entries.
  EXPECT_FALSE(files[2].old_path || files[2].new_path);
}

}  // namespace
