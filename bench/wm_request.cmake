# The daemon round-trip timer (bench/workloads.bench.sh runs it).
add_executable(wm_ping_bench bench/wm_ping_bench.cpp)
target_compile_options(wm_ping_bench PRIVATE ${QUORVEL_WARNINGS})
