# Programs around the Python parser: a driver for the tests and the benchmark,
# and a fuzzer built with the address and undefined-behaviour sanitizers.
add_executable(python_parse_tool src/python/python_parse_tool_main.cpp)
target_compile_options(python_parse_tool PRIVATE ${QUORVEL_WARNINGS})
target_link_libraries(python_parse_tool PRIVATE quorvel_core)

set(QUORVEL_PYTHON_PARSER_SOURCES
  src/python/python_syntax.cpp src/python/python_tokenizer.cpp src/python/python_parser.cpp
  src/python/python_parser_statements.cpp src/python/python_parser_expressions.cpp
  src/python/python_parser_patterns.cpp src/python/python_parser_strings.cpp
  src/python/python_literals.cpp src/python/python_source.cpp src/python/python_unicode.cpp
  src/python/python_unicode_data.cpp src/support/text.cpp src/support/error.cpp)
add_executable(python_parser_fuzz src/python/python_fuzz_main.cpp ${QUORVEL_PYTHON_PARSER_SOURCES})
target_include_directories(python_parser_fuzz PRIVATE "${CMAKE_SOURCE_DIR}/src")
target_compile_options(python_parser_fuzz PRIVATE ${QUORVEL_WARNINGS} -O1 -g
  -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
target_link_options(python_parser_fuzz PRIVATE -fsanitize=address,undefined)
target_link_libraries(python_parser_fuzz PRIVATE PkgConfig::UTF8PROC simdjson::simdjson)
