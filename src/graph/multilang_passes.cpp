// Stand-ins for the language passes that are not written yet: each adds
// nothing. A pass's own file replaces its line here.
#include "graph/multilang.hpp"

namespace multilang {

uint64_t extract_cython(graph::CodeGraph&, const fs::path&) { return 0; }
uint64_t extract_c_cpp(graph::CodeGraph&, const fs::path&) { return 0; }
uint64_t extract_go(graph::CodeGraph&, const fs::path&) { return 0; }
uint64_t extract_js_ts(graph::CodeGraph&, const fs::path&) { return 0; }
uint64_t extract_docs(graph::CodeGraph&, const fs::path&) { return 0; }
uint64_t extract_config(graph::CodeGraph&, const fs::path&) { return 0; }
uint64_t extract_shell(graph::CodeGraph&, const fs::path&) { return 0; }

}  // namespace multilang
