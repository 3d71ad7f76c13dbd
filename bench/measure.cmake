# The process timer of the benchmarks.
add_executable(quorvel_measure bench/measure.cpp)
target_compile_options(quorvel_measure PRIVATE ${QUORVEL_WARNINGS})
