// Communities of closely connected files: the code graph collapsed into a
// weighted, undirected file graph, partitioned by the separate program
// leiden_helper, then labelled and scored for cohesion.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "graph/graph.hpp"
#include "index/kg_index.hpp"
#include "index/node_files.hpp"
#include "support/error.hpp"

namespace communities {

struct CommunityParams {
  std::optional<double> resolution;  // 1.0 when absent
  std::optional<uint64_t> seed;      // 42 when absent
};

// File id -> community, communities in ascending id order, members in
// vertex order.
using CommunityMap = std::vector<std::pair<std::string, kg_index::CommunityInfo>>;

// Files as vertices, joined by the number of edge records between them.
class FileGraph {
 public:
  // Vertex indexes of one pair; the file of a sorts before the file of b.
  struct Pair {
    uint32_t a = 0;
    uint32_t b = 0;
    uint64_t count = 0;
  };
  using Adjacency = std::vector<std::vector<std::pair<uint32_t, uint64_t>>>;

  // Counts n edge records between two different files, given in either order.
  void count_pair(std::string_view a, std::string_view b, uint64_t n = 1);
  // The graph of pairs counted elsewhere, in the order they were first met:
  // each pair's a and b index `names`, the name of a before the name of b.
  static FileGraph of_pairs(std::span<const std::string_view> names, const std::vector<Pair>& pairs);

  size_t vertex_count() const { return vertices_.size(); }
  const std::string& vertex(uint32_t v) const { return vertices_[v]; }
  // Pairs in the order they were first met.
  const std::vector<Pair>& pairs() const { return pairs_; }
  // Per vertex, its neighbours with the pair counts, in pair order.
  Adjacency adjacency() const;

  // The compact JSON request for leiden_helper.
  std::string leiden_request(const CommunityParams& params) const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  uint32_t vertex_index(std::string_view file);

  // index_of_ and pair_at_ serve count_pair, which builds them when first
  // called on a graph made by of_pairs.
  std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> index_of_;
  std::vector<std::string> vertices_;
  std::unordered_map<uint64_t, size_t> pair_at_;  // (a << 32 | b) -> position in pairs_
  std::vector<Pair> pairs_;
};

// The reply of leiden_helper: one cluster id per vertex.
struct LeidenOutput {
  std::vector<uint32_t> membership;
  double modularity = 0.0;
  uint32_t n_clusters = 0;
};

// Parses the helper's standard output (object or three-element array form).
support::Result<LeidenOutput> parse_leiden_output(std::string_view text);

// QUORVEL_LEIDEN_BIN, else beside the running executable, in ../libexec next
// to it, or in the build tree.
support::Result<std::filesystem::path> locate_leiden_helper();

// Runs the helper with the request and parses its reply.
support::Result<LeidenOutput> run_leiden_helper(const std::filesystem::path& helper, const std::string& request);
// The same, with the reply kept in reply_cache (when not empty): a request
// equal byte for byte to the kept one, for the same helper file and the
// same system libraries, gets the kept reply without running the helper,
// whose reply depends only on those.
support::Result<LeidenOutput> run_leiden_helper(const std::filesystem::path& helper, const std::string& request,
                                                const std::filesystem::path& reply_cache);

// Communities from a partition of the file graph, labelled and scored.
CommunityMap communities_from_partition(const FileGraph& graph, const std::vector<uint32_t>& membership);

// The files of the graph as a file graph: every edge record except
// "contains" between two different files counts for their pair.
FileGraph file_graph_of(const graph::CodeGraph& g);
FileGraph file_graph_of(const graph::CodeGraph& g, const node_files::NodeFiles& files);

// The communities of the graph's files, partitioned by leiden_helper.
support::Result<CommunityMap> detect_communities(const graph::CodeGraph& g, const CommunityParams& params);
support::Result<CommunityMap> detect_communities(const graph::CodeGraph& g, const node_files::NodeFiles& files,
                                                 const CommunityParams& params,
                                                 const std::filesystem::path& reply_cache = {});

// Partitions the file graph; fewer than two vertices need no helper. With
// a reply_cache, as run_leiden_helper with one.
support::Result<CommunityMap> partition_files(const FileGraph& graph, const CommunityParams& params,
                                              const std::filesystem::path& reply_cache = {});

// Capitalised ASCII letter runs with "_" and "-" removed: graph_index ->
// GraphIndex, my-API2server -> MyApi2Server.
std::string display_name(std::string_view text);

// The label of a community from its members sorted in byte order.
std::string community_label(const std::vector<std::string_view>& sorted_members);

}  // namespace communities
