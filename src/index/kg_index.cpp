/*
 * Writes kg.json as compact JSON: one object whose keys are the file keys in index order and whose
 * values hold each FileIndex's present fields. serialize_kg_json_placed serialises blocks of 64
 * entries in parallel with TBB. It then joins them, shifting each block's object offsets by the
 * block's starting position, so the returned ranges index the final bytes. The write functions
 * replace kg.json through a unique sibling file.
 */
#include "index/kg_index.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>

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
  // Adds a comma only once something follows the brace, so an entry with no fields is written as
  // "{}" with no stray comma.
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

std::string serialize_kg_json(const KgIndex& index) { return serialize_kg_json_placed(index).bytes; }

SerializedIndex serialize_kg_json_placed(const KgIndex& index) {
  // Blocks of entries are written apart, then joined in order.
  constexpr size_t kBlock = 64;
  struct Block {
    std::string bytes;
    std::vector<std::pair<uint64_t, uint64_t>> objects;  // offsets within bytes
  };
  // Ceiling division: 300 entries need 5 blocks, and 0 entries need none, giving "{}".
  std::vector<Block> blocks((index.size() + kBlock - 1) / kBlock);
  // Each task writes only its own preallocated block, so no two tasks touch the same string.
  tbb::parallel_for(size_t{0}, blocks.size(), [&](size_t b) {
    Block& block = blocks[b];
    const size_t end = std::min(index.size(), (b + 1) * kBlock);
    for (size_t i = b * kBlock; i < end; ++i) {
      // The test is on the global index, so the first entry of each later block already starts
      // with its comma and the blocks can be joined as they are.
      if (i > 0) block.bytes += ',';
      append_key(block.bytes, index[i].first);
      // The range starts after the key and colon: for a first entry with key "a", the block bytes
      // are "a":{}, so start is 4 and length is 2.
      const size_t start = block.bytes.size();
      write_entry(block.bytes, index[i].second);
      block.objects.emplace_back(start, block.bytes.size() - start);
    }
  });
  SerializedIndex out;
  // Two bytes for the enclosing braces.
  size_t size = 2;
  for (const Block& block : blocks) size += block.bytes.size();
  out.bytes.reserve(size);
  out.objects.reserve(index.size());
  out.bytes += '{';
  for (const Block& block : blocks) {
    // The current size is 1 plus all earlier blocks' sizes, which is this block's base in the
    // final bytes.
    for (const auto& [offset, length] : block.objects) out.objects.emplace_back(out.bytes.size() + offset, length);
    out.bytes += block.bytes;
  }
  out.bytes += '}';
  return out;
}

support::Status write_serialized_kg_json(const std::filesystem::path& out_dir, const SerializedIndex& serialized) {
  const std::filesystem::path target = out_dir / "kg.json";
  return files::replace_file(target, serialized.bytes, files::unique_temp_sibling(target));
}

support::Result<SerializedIndex> write_kg_json(const std::filesystem::path& out_dir, const KgIndex& index) {
  SerializedIndex written = serialize_kg_json_placed(index);
  // kg.json is written before the ranges are returned, so a caller can build the matching table
  // from them.
  if (auto s = write_serialized_kg_json(out_dir, written); !s) return std::move(s).error();
  return written;
}

}  // namespace kg_index
