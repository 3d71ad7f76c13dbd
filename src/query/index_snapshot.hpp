// One build's index of a repository, loaded for questions: its reference
// layer (kg.refs, mapped), kg.json (communities and flows by file) and the
// commit it describes. Loaded from one build or not at all: the build
// replaces each file by a rename, so the files' identities are taken before
// and after reading, and a read that straddles two builds is done again.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "index/code_refs.hpp"
#include "index/index_stamp.hpp"
#include "index/kg_reader.hpp"
#include "support/error.hpp"

namespace index_snapshot {

// What says that an index directory holds another build than before.
struct Identities {
  std::optional<index_stamp::FileIdentity> refs, kg, meta;
  bool operator==(const Identities&) const = default;
};
Identities identities_of(const std::filesystem::path& index_dir);

struct Snapshot {
  std::filesystem::path index_dir;
  Identities ids;
  code_refs::Refs refs;
  std::optional<kg_reader::KgReader> kg;
  std::optional<std::string> commit;  // the commit the build read
};

// Whether the directory holds an index at all (of this program's or an
// earlier one's making).
bool has_index(const std::filesystem::path& index_dir);

// Loads the index of index_dir (see above). Fails when it has no reference
// layer (an index an earlier version made: a build makes one), and when
// each try found the files changing.
support::Result<std::shared_ptr<const Snapshot>> load(const std::filesystem::path& index_dir, int tries = 5);

}  // namespace index_snapshot
