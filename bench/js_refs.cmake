# The JavaScript and TypeScript reference benchmark's helpers (bench/js_refs.bench.sh
# runs them): a dump of a stored reference layer, and tree-sitter's own
# parse time of the files a build reads facts of.
add_executable(refs_dump bench/refs_dump.cpp)
target_compile_options(refs_dump PRIVATE ${QUORVEL_WARNINGS})
target_link_libraries(refs_dump PRIVATE quorvel_core)
add_executable(tree_parse_bench bench/tree_parse_bench.cpp)
target_compile_options(tree_parse_bench PRIVATE ${QUORVEL_WARNINGS})
target_link_libraries(tree_parse_bench PRIVATE quorvel_core)
