# The daemon request timer (bench/workloads.bench.sh and bench/wm_memory.bench.sh run it).
add_executable(wm_request_bench bench/wm_request_bench.cpp)
target_compile_options(wm_request_bench PRIVATE ${QUORVEL_WARNINGS})
