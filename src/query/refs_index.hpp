// The code index on an index's reference layer (index/code_refs.hpp): calls
// resolved as each language resolves them, with how certain each is; a
// method's callers include those of the methods it overrides, through calls
// that may reach it; tests are the collected tests that reach a symbol
// through calls, nearest first.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "index/test_commands.hpp"
#include "query/code_index.hpp"
#include "query/index_snapshot.hpp"

namespace query {

class RefsIndex final : public CodeIndex {
 public:
  // root: the repository's work tree (where a test's runner is read from).
  RefsIndex(std::shared_ptr<const index_snapshot::Snapshot> snapshot, std::filesystem::path root);

  std::optional<SymbolRef> find(std::string_view id) const override;
  std::vector<SymbolRef> named(std::string_view name) const override;
  std::vector<std::string_view> all_names() const override;
  std::vector<SymbolRef> starting_with(std::string_view prefix, size_t limit) const override;
  std::optional<SymbolRef> innermost_at(std::string_view file, uint64_t line) const override;
  std::vector<SymbolRef> definitions_of(std::string_view file) const override;
  SymbolInfo info(SymbolRef s) const override;
  SignatureAndDoc signature_and_doc(SymbolRef s) const override;
  std::vector<Link> links(SymbolRef s, bool incoming, std::initializer_list<Relation> relations) const override;
  std::vector<TestLink> tests_of(const std::vector<SymbolRef>& seeds, size_t max) const override;
  bool is_test(SymbolRef s) const override;
  std::vector<std::string> flows_of(std::string_view file) const override;
  std::optional<std::string> community_of(std::string_view file) const override;
  bool has_file(std::string_view file) const override;
  std::optional<std::string> commit() const override;

 private:
  const code_refs::Refs& refs() const { return snap_->refs; }

  std::shared_ptr<const index_snapshot::Snapshot> snap_;
  test_commands::Commands commands_;
  // Each file's flows, as first asked: a long-lived index answers the next
  // question about the same file from here.
  mutable std::mutex flows_mutex_;
  mutable std::unordered_map<std::string, std::vector<std::string>> flows_by_file_;
};

}  // namespace query
