# Russian spelling hints: the one-time load of the dictionaries (time and memory), hints
# per second for the longest words and for 40-word titles, each beside a floor measured in
# the same run. A plain program: it prints its numbers and is not run by ctest.
if(TARGET ru_hints)
    add_executable(ru_hints_bench "${CMAKE_CURRENT_LIST_DIR}/ru_hints_hints.cpp")
    target_link_libraries(ru_hints_bench PRIVATE ru_hints ondrivel_warnings)
    target_include_directories(ru_hints_bench PRIVATE
                               "${PROJECT_SOURCE_DIR}/engine/ru_hints/src")
    target_compile_definitions(ru_hints_bench PRIVATE
                               ONDRIVEL_BENCH_ENGINE_DATA="${ONDRIVEL_ENGINE_DIR}/data")
endif()
