// The code index on the stored graph (index_snapshot): names are matched,
// not resolved, so every call and inheritance link it gives is a guess;
// only imports, which name their module by path, are resolved.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "graph/confidence.hpp"
#include "query/code_index.hpp"
#include "query/index_snapshot.hpp"

namespace query {

class GraphIndex final : public CodeIndex {
 public:
  explicit GraphIndex(std::shared_ptr<const index_snapshot::Snapshot> snapshot);

  std::optional<SymbolRef> find(std::string_view id) const override;
  std::vector<SymbolRef> named(std::string_view name) const override;
  std::vector<std::string_view> all_names() const override;
  std::vector<SymbolRef> starting_with(std::string_view prefix, size_t limit) const override;
  std::optional<SymbolRef> innermost_at(std::string_view file, uint64_t line) const override;
  std::vector<SymbolRef> definitions_of(std::string_view file) const override;
  SymbolInfo info(SymbolRef s) const override;
  std::optional<std::string> code(SymbolRef s) const override;
  std::vector<Link> links(SymbolRef s, bool incoming, std::initializer_list<Relation> relations) const override;
  std::vector<std::string> tests_of(SymbolRef s) const override;
  std::vector<std::string> flows_of(std::string_view file) const override;
  std::optional<std::string> community_of(std::string_view file) const override;
  bool has_file(std::string_view file) const override;
  std::optional<std::string> commit() const override;

  const index_snapshot::Snapshot& snapshot() const { return *snap_; }

 private:
  // The stored graph's weights for many links at once: made on first need.
  const confidence::ConfidenceIndex& weights() const;

  std::shared_ptr<const index_snapshot::Snapshot> snap_;
  mutable std::once_flag weights_made_;
  mutable std::unique_ptr<confidence::ConfidenceIndex> weights_;
  // Each file's tests and flows, as first asked: a long-lived index answers
  // the next question about the same files from here.
  mutable std::mutex by_file_mutex_;
  mutable std::unordered_map<std::string, std::vector<std::string>> tests_by_file_;
  mutable std::unordered_map<std::string, std::vector<std::string>> flows_by_file_;
};

}  // namespace query
