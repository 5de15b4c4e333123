# ondrivel_fuzzer(NAME SOURCES ... LIBS ... CORPUS dir): a libFuzzer target, built only
# with ONDRIVEL_FUZZ=ON and clang. Each gets a bounded ctest run over its seed corpus.
set(ONDRIVEL_FUZZ_SECONDS 20 CACHE STRING "Seconds each fuzzer runs under ctest")
function(ondrivel_fuzzer name)
    if(NOT ONDRIVEL_FUZZ)
        return()
    endif()
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        message(FATAL_ERROR "ONDRIVEL_FUZZ needs clang (use the fuzz preset)")
    endif()
    cmake_parse_arguments(FUZZ "" "CORPUS" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${FUZZ_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${name} PRIVATE ${FUZZ_LIBS})
    if(ONDRIVEL_BUILD_TESTS)
        set(work "${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus")
        add_test(NAME fuzz.${name}
                 COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
                         ${CMAKE_COMMAND} -DFUZZER=$<TARGET_FILE:${name}> -DWORK=${work}
                         -DSEEDS=${FUZZ_CORPUS} -DSECONDS=${ONDRIVEL_FUZZ_SECONDS}
                         -P ${PROJECT_SOURCE_DIR}/cmake/RunFuzzer.cmake)
        set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 600)
    endif()
endfunction()
