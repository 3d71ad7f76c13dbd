# The workload query benchmark driver (bench/workload_queries.bench.sh runs it).
add_executable(workload_queries_bench bench/workload_queries_bench.cpp)
target_compile_options(workload_queries_bench PRIVATE ${QUORVEL_WARNINGS})
target_link_libraries(workload_queries_bench PRIVATE quorvel_core)
