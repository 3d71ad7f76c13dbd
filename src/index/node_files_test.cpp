/*
 * Checks that file numbers follow the byte order of the names and match file_part for each node,
 * that node_named finds only ids equal to their file, and that the numbering is the same whatever
 * the thread count.
 */
#include "index/node_files.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <string>

namespace node_files {
namespace {

using graph::add_node;
using graph::type_attrs;

TEST(NodeFiles, NumbersFollowTheNamesByteOrder) {
  graph::CodeGraph g;
  for (const char* id : {"b.py", "b.py:f", "a.py:C.m", "B.py", "b.py:g", "ext", "c.py:only", "a.py"}) {
    add_node(g, id, type_attrs("x"));
  }
  const NodeFiles files(g);
  // Eight ids give five files. Uppercase B.py sorts first. ext is its own file. c.py, number 3,
  // has no node named exactly c.py.
  ASSERT_EQ(files.size(), 5u);
  const char* names[] = {"B.py", "a.py", "b.py", "c.py", "ext"};
  for (uint32_t f = 0; f < 5; ++f) {
    EXPECT_EQ(files.name(f), names[f]);
    EXPECT_EQ(files.find(names[f]), f);
    // The node named like the file, when there is one.
    const auto named = files.node_named(f);
    EXPECT_EQ(named.has_value(), f != 3) << names[f];
    if (named) {
      EXPECT_EQ(g.id(*named), names[f]);
    }
  }
  EXPECT_EQ(files.find("b"), std::nullopt);
  EXPECT_EQ(files.find("b.py:f"), std::nullopt);
  for (const graph::NodeRef n : g.nodes()) {
    EXPECT_EQ(files.name(files.of(n)), graph::file_part(g.id(n))) << g.id(n);
    EXPECT_EQ(files.is_plain(g, n), g.id(n).find(':') == std::string_view::npos) << g.id(n);
  }
}

TEST(NodeFiles, ManyBlocksGiveTheSameNumbersOnAnyThreadCount) {
  // Enough nodes for many blocks, files spread over them and revisited.
  graph::CodeGraph g;
  for (int i = 0; i < 60000; ++i) {
    // Since 997 is prime and 7919 is not a multiple of it, the 60000 nodes reach all 997 files, so
    // each block sees many files and each file spans many blocks.
    add_node(g, "f" + std::to_string((i * 7919) % 997) + ".py:d" + std::to_string(i), type_attrs("function"));
  }
  std::vector<uint32_t> one;
  {
    // A single-thread build gives the reference numbering for the parallel build below.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
    const NodeFiles files(g);
    for (const graph::NodeRef n : g.nodes()) one.push_back(files.of(n));
  }
  const NodeFiles files(g);
  ASSERT_EQ(files.size(), 997u);
  // Strictly increasing names show that the numbering is sorted and free of duplicates.
  for (uint32_t f = 1; f < files.size(); ++f) EXPECT_LT(files.name(f - 1), files.name(f));
  size_t i = 0;
  for (const graph::NodeRef n : g.nodes()) {
    EXPECT_EQ(files.of(n), one[i++]);
    EXPECT_EQ(files.name(files.of(n)), graph::file_part(g.id(n)));
  }
}

}  // namespace
}  // namespace node_files
