# The workload daemon's sync benchmark driver (bench/wm_sync.bench.sh runs it).
add_executable(wm_sync_bench bench/wm_sync_bench.cpp)
target_compile_options(wm_sync_bench PRIVATE ${QUORVEL_WARNINGS})
target_link_libraries(wm_sync_bench PRIVATE quorvel_core)
