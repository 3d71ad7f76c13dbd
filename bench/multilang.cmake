# The multi-language pass benchmark driver (bench/multilang.bench.sh runs it).
add_executable(multilang_bench bench/multilang_bench.cpp)
target_compile_options(multilang_bench PRIVATE ${QUORVEL_WARNINGS})
target_link_libraries(multilang_bench PRIVATE quorvel_core)
