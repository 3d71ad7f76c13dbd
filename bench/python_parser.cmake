# The Python parser benchmark driver (bench/python_parser.bench.sh runs it).
add_executable(python_parser_bench bench/python_parser_bench.cpp)
target_compile_options(python_parser_bench PRIVATE ${QUORVEL_WARNINGS})
target_link_libraries(python_parser_bench PRIVATE quorvel_core)
