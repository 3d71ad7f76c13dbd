// Test support for the resolvers of the tree-sitter languages: the
// reference layer of a few files' texts, made as a build makes it, and its
// edges written "caller@line" (a "+" marks a dispatched call).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "graph/tree_facts.hpp"
#include "index/code_layer.hpp"

namespace testenv {

struct LayerRepo {
  using Files = std::vector<std::pair<std::string, std::string>>;  // path, text
  using Set = std::set<std::string>;

  code_refs::Layer layer;
  std::map<std::string, uint32_t> ids;

  explicit LayerRepo(const Files& files, const code_layer::Settings& settings = {}) {
    std::vector<code_layer::FileInput> inputs;
    for (const auto& [path, text] : files) inputs.push_back({tree_facts::of_text(text, path), {}});
    layer = code_layer::make(settings, std::move(inputs));
    for (uint32_t s = 0; s < layer.symbols.size(); ++s) ids.emplace(code_refs::symbol_id(layer, s), s);
  }

  uint32_t id(const std::string& name) const {
    const auto it = ids.find(name);
    EXPECT_NE(it, ids.end()) << "no symbol " << name;
    return it == ids.end() ? 0 : it->second;
  }

  // "caller@line" for each call edge into the symbol, of one certainty.
  Set callers(const std::string& callee, code_refs::Certainty c = code_refs::Certainty::Resolved) const {
    Set out;
    const uint32_t to = id(callee);
    for (const auto& e : layer.edges) {
      if (e.to == to && e.relation == code_refs::Relation::Calls && e.certainty == c) {
        out.insert(code_refs::symbol_id(layer, e.from) + "@" + std::to_string(e.line) + (e.dispatched ? "+" : ""));
      }
    }
    return out;
  }
  // The symbols an edge of this relation goes to from the symbol.
  Set related(const std::string& from, code_refs::Relation r) const {
    Set out;
    const uint32_t f = id(from);
    for (const auto& e : layer.edges) {
      if (e.from == f && e.relation == r) out.insert(code_refs::symbol_id(layer, e.to));
    }
    return out;
  }
  std::string test_id(const std::string& symbol) const { return layer.symbols[id(symbol)].test_id; }
};

}  // namespace testenv
