# The graph build benchmark driver (bench/graph_build.bench.sh runs it).
add_executable(graph_build_bench bench/graph_build_bench.cpp)
target_compile_options(graph_build_bench PRIVATE ${QUORVEL_WARNINGS})
target_link_libraries(graph_build_bench PRIVATE quorvel_core)
