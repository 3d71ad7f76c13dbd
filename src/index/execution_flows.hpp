// Execution flows ("processes"): the definitions reached from an entry-point
// class or function by following "invokes" edges breadth-first, and each
// file's place in the flows that pass through it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "graph/graph.hpp"
#include "index/kg_index.hpp"
#include "index/node_files.hpp"

namespace execution_flows {

// File id -> its memberships in the order the flows were found; files in
// the order they first received one.
using FlowMap = std::vector<std::pair<std::string, std::vector<kg_index::ProcessMembership>>>;

FlowMap detect_processes(const graph::CodeGraph& g);
FlowMap detect_processes(const graph::CodeGraph& g, const node_files::NodeFiles& files);

// Whether a definition with this qualified name may start a flow.
bool is_entry_name(std::string_view qualified_name);

}  // namespace execution_flows
