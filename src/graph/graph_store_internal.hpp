// What the files of the graph store share, and nothing else uses: the stored
// kg.graph.json mapped in place (read by the reader, copied from by the
// writer) and the Reader of a stored graph, whose kg.graph.json half lives in
// graph_store_reader.cpp and whose image half in graph_store_image.cpp.
#pragma once

#include <sys/stat.h>

#include <simdjson.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/graph.hpp"
#include "graph/pool_vector.hpp"
#include "graph/ref_table.hpp"
#include "support/error.hpp"

namespace graph {

// A regular file mapped read-only with simdjson's padding readable after its
// bytes: the file's pages are followed by zeroed pages of our own, so that
// the text is parsed in place instead of being copied. The stored graph is
// only ever replaced by rename, never rewritten in place, so the mapped pages
// stay those of the file that was opened. Kept open, the file is also where
// a writer copies the unchanged parts of a graph read from it.
class MappedText {
 public:
  MappedText() = default;
  MappedText(const MappedText&) = delete;
  MappedText& operator=(const MappedText&) = delete;
  ~MappedText();

  // False when the file cannot be mapped (the caller then reads it). With
  // populate, the pages are mapped now, for a reader of the whole file;
  // without, as they are first read. With keep_open, the file stays open.
  bool map(const std::filesystem::path& path, bool populate = true, bool keep_open = false);

  // Closes the file and puts reserved, unreadable memory where its text was:
  // the mapping no longer holds the file, and a read of the text faults.
  void release();

  // The file as it was when mapped.
  const struct stat& file_stat() const { return stat_; }
  // The open file (-1 unless kept open).
  int fd() const { return fd_; }

  simdjson::padded_string_view text() const {
    return simdjson::padded_string_view(static_cast<const char*>(base_), size_, length_);
  }

 private:
  void* base_ = nullptr;
  size_t length_ = 0;
  size_t size_ = 0;
  struct stat stat_{};
  int fd_ = -1;
};

// A JSON object as attributes, values of any JSON type kept; deeper nesting
// than a fixed limit is an error.
support::Result<Attrs> read_object(simdjson::ondemand::object obj, int depth);

// Reads one stored graph, from its kg.graph.json text or from its image.
class Reader {
 public:
  // owner holds text's bytes: texts of the graph may go on sharing them.
  support::Result<CodeGraph> read(simdjson::padded_string_view text, std::shared_ptr<const void> owner);

  // The graph of an image (graph_store_image.cpp) whose file is text, held by owner.
  std::optional<CodeGraph> read_image(std::string_view image, simdjson::padded_string_view text,
                                      std::shared_ptr<const void> owner);

 private:
  // The steps of read_image, each false (or nullopt) on an image out of
  // shape (graph_store_image.cpp).
  struct ImageLayout;
  bool add_image_nodes(const ImageLayout& layout, std::string_view json);
  bool read_image_node(const ImageLayout& layout, std::string_view json, size_t i,
                       const std::shared_ptr<const void>& holder, NodeAttrs& attrs, std::string_view& id) const;
  std::optional<std::vector<AttrId>> intern_image_edge_attrs(const ImageLayout& layout);
  bool add_image_edges(const ImageLayout& layout, const std::vector<AttrId>& attr_ids, std::span<const NodeRef> refs);
  static bool count_image_edge_runs(const ImageLayout& layout, const std::vector<AttrId>& attr_ids,
                                    PoolVector<AttrId>& edge_attrs, std::vector<uint64_t>& runs_before);
  // Each node's place in the file (of file_size bytes), from the image's
  // node records; false when one is out of place.
  bool read_places(std::string_view records, uint64_t file_size, std::span<const NodeRef> refs);

  struct PendingEdge {
    std::string source, target;
    AttrId attrs;
  };

  support::Status read_version(simdjson::ondemand::value v);
  support::Status read_nodes(simdjson::ondemand::value v);
  support::Result<NodeAttrs> parse_node_attrs(std::string_view raw) const;
  std::optional<NodeAttrs> typed_node_attrs(simdjson::ondemand::parser& parser,
                                            simdjson::padded_string_view text) const;
  support::Status read_edges(simdjson::ondemand::value v);
  support::Result<AttrId> edge_attrs(simdjson::ondemand::object obj);
  void add(std::string_view source, std::string_view target, AttrId a);

  static constexpr size_t kNodeWindow = 4096;

  const char* text_end_ = nullptr;  // the end of the padding after the file text
  std::shared_ptr<const void> owner_;
  CodeGraph g_;
  bool nodes_done_ = false;
  std::vector<PendingEdge> pending_;
  RefTable raw_index_;
  std::vector<std::pair<std::string, AttrId>> raw_texts_;
  std::optional<NodeRef> last_source_;
  std::string last_source_text_;
};

}  // namespace graph
