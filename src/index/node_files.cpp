/*
 * Builds NodeFiles in three passes. Blocks of nodes are scanned in parallel, and each block
 * numbers its distinct file names in first-seen order. The names are then merged without
 * duplicates and sorted into names_, so each number is a rank in byte order. Finally, each block
 * converts its local numbers to global ones in parallel and records the node whose id equals its
 * file. Between the passes file_of_ holds local numbers; afterwards it holds global ones.
 */
#include "index/node_files.hpp"

#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include <algorithm>
#include <unordered_map>

namespace node_files {

namespace {

// Nodes per block: each block names its files on its own, then the blocks'
// names are merged.
constexpr size_t kBlock = 16384;

struct Block {
  std::vector<std::string_view> names;  // local number -> name
  std::vector<uint32_t> global;         // local number -> file number
};

}  // namespace

NodeFiles::NodeFiles(const graph::CodeGraph& g) : file_of_(g.ref_bound(), 0) {
  const std::span<const graph::NodeRef> nodes = g.nodes();
  // The block count rounds up: 16385 nodes make two blocks.
  std::vector<Block> blocks((nodes.size() + kBlock - 1) / kBlock);
  tbb::parallel_for(size_t{0}, blocks.size(), [&](size_t b) {
    Block& block = blocks[b];
    std::unordered_map<std::string_view, uint32_t> local;
    std::string_view last;
    // UINT32_MAX means no file has been seen yet in this block, so the first node always does the
    // lookup.
    uint32_t last_number = UINT32_MAX;
    const size_t end = std::min(nodes.size(), (b + 1) * kBlock);
    for (size_t i = b * kBlock; i < end; ++i) {
      const std::string_view file = graph::file_part(g.id(nodes[i]));
      // A file's nodes mostly follow one another.
      if (last_number == UINT32_MAX || file != last) {
        const auto [it, fresh] = local.try_emplace(file, static_cast<uint32_t>(block.names.size()));
        if (fresh) block.names.push_back(file);
        last = file;
        last_number = it->second;
      }
      // Each block writes only the slots of its own nodes.
      file_of_[nodes[i]] = last_number;
    }
  });

  std::unordered_map<std::string_view, uint32_t> number;
  for (const Block& block : blocks) {
    for (const std::string_view name : block.names) {
      // try_emplace keeps each name once across all blocks; the placeholder 0 is overwritten after
      // sorting.
      if (number.try_emplace(name, 0).second) names_.push_back(name);
    }
  }
  tbb::parallel_sort(names_.begin(), names_.end());
  // A number is the name's position after sorting; for example, names b.py and a.py become a.py 0
  // and b.py 1.
  for (uint32_t f = 0; f < names_.size(); ++f) number[names_[f]] = f;
  for (Block& block : blocks) {
    block.global.reserve(block.names.size());
    for (const std::string_view name : block.names) block.global.push_back(number[name]);
  }
  named_.assign(names_.size(), kNoNode);
  tbb::parallel_for(size_t{0}, blocks.size(), [&](size_t b) {
    const std::vector<uint32_t>& global = blocks[b].global;
    const size_t end = std::min(nodes.size(), (b + 1) * kBlock);
    for (size_t i = b * kBlock; i < end; ++i) {
      const graph::NodeRef n = nodes[i];
      // Converts the local number left by the first pass into the global number.
      file_of_[n] = global[file_of_[n]];
      // Ids are unique: one node at most names each file.
      if (is_plain(g, n)) named_[file_of_[n]] = n;
    }
  });
}

std::optional<uint32_t> NodeFiles::find(std::string_view name) const {
  // Binary search relies on names_ being sorted; a mere prefix or a full id with a colon fails the
  // equality check.
  const auto it = std::lower_bound(names_.begin(), names_.end(), name);
  if (it == names_.end() || *it != name) return std::nullopt;
  return static_cast<uint32_t>(it - names_.begin());
}

}  // namespace node_files
