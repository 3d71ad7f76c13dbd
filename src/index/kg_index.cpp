#include "index/kg_index.hpp"

#include "support/files.hpp"
#include "support/json.hpp"

namespace kg_index {

namespace {

void append_key(std::string& out, std::string_view key) {
  json::append_string(out, key);
  out += ':';
}

void write_processes(std::string& out, const std::vector<ProcessMembership>& list) {
  append_key(out, "processes");
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"name\":";
    json::append_string(out, list[i].name);
    out += ",\"step\":" + std::to_string(list[i].step);
    out += ",\"total_steps\":" + std::to_string(list[i].total_steps);
    out += '}';
  }
  out += ']';
}

void write_community(std::string& out, const CommunityInfo& c) {
  append_key(out, "community");
  out += "{\"id\":" + std::to_string(c.id) + ",\"label\":";
  json::append_string(out, c.label);
  out += ",\"cohesion\":";
  json::append_double(out, c.cohesion);
  out += '}';
}

void write_entry(std::string& out, const FileIndex& entry) {
  out += '{';
  const size_t start = out.size();
  const auto separate = [&] {
    if (out.size() > start) out += ',';
  };
  if (entry.dependents) separate(), write_file_relations(out, "dependents", *entry.dependents);
  if (entry.dependencies) separate(), write_file_relations(out, "dependencies", *entry.dependencies);
  if (entry.callers) separate(), write_symbol_relations(out, "callers", *entry.callers);
  if (entry.callees) separate(), write_symbol_relations(out, "callees", *entry.callees);
  if (entry.processes) separate(), write_processes(out, *entry.processes);
  if (entry.community) separate(), write_community(out, *entry.community);
  out += '}';
}

}  // namespace

void write_file_relations(std::string& out, std::string_view key, const std::vector<FileRelation>& list) {
  append_key(out, key);
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"file\":";
    json::append_string(out, list[i].file);
    out += ",\"rel\":";
    json::append_string(out, list[i].rel);
    out += ",\"entity\":";
    json::append_string(out, list[i].entity);
    out += ",\"confidence\":";
    json::append_double(out, list[i].confidence);
    out += '}';
  }
  out += ']';
}

void write_symbol_relations(std::string& out, std::string_view key, const std::vector<SymbolRelation>& list) {
  append_key(out, key);
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"symbol\":";
    json::append_string(out, list[i].symbol);
    out += ",\"file\":";
    json::append_string(out, list[i].file);
    out += ",\"confidence\":";
    json::append_double(out, list[i].confidence);
    out += '}';
  }
  out += ']';
}

std::string serialize_kg_json(const KgIndex& index) {
  std::string out = "{";
  for (size_t i = 0; i < index.size(); ++i) {
    if (i > 0) out += ',';
    append_key(out, index[i].first);
    write_entry(out, index[i].second);
  }
  out += '}';
  return out;
}

support::Status write_kg_json(const std::filesystem::path& out_dir, const KgIndex& index) {
  const std::filesystem::path target = out_dir / "kg.json";
  return files::replace_file(target, serialize_kg_json(index), files::unique_temp_sibling(target));
}

}  // namespace kg_index
