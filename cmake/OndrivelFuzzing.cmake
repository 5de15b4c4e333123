# ondrivel_fuzzer(NAME SOURCES ... LIBS ... CORPUS dir [WRITES_FILES]): a libFuzzer target,
# built only with ONDRIVEL_FUZZ=ON and clang. Each gets a bounded ctest run (label "fuzz")
# over a copy of its seed corpus: ONDRIVEL_FUZZ_SECONDS in all, and no more than
# ONDRIVEL_FUZZ_INPUT_SECONDS for one input, so a slow input fails the run with its
# artifact. Every sanitizer report ends the run. A target that WRITES_FILES gets the test
# support's TempDir (temp_dir.hpp), a folder removed with everything in it at exit.
set(ONDRIVEL_FUZZ_SECONDS 20 CACHE STRING "Seconds each fuzzer runs under ctest")
set(ONDRIVEL_FUZZ_INPUT_SECONDS 10 CACHE STRING "Seconds one fuzz input may take")
if(ONDRIVEL_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        message(FATAL_ERROR "ONDRIVEL_FUZZ needs clang (use the fuzz preset)")
    endif()
    # Coverage instrumentation for the code under test; the fuzzer's main is linked only
    # into the fuzz targets.
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()

function(ondrivel_fuzzer name)
    if(NOT ONDRIVEL_FUZZ)
        return()
    endif()
    cmake_parse_arguments(FUZZ "WRITES_FILES" "CORPUS" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${FUZZ_SOURCES})
    if(FUZZ_WRITES_FILES)
        target_sources(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests/support/temp_dir.cpp")
        target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests/support")
    endif()
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${FUZZ_LIBS})
    set(work "${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus")
    add_test(NAME fuzz.${name}
             COMMAND ${CMAKE_COMMAND} -DFUZZER=$<TARGET_FILE:${name}> -DWORK=${work}
                     -DSEEDS=${FUZZ_CORPUS} -DSECONDS=${ONDRIVEL_FUZZ_SECONDS}
                     -DINPUT_SECONDS=${ONDRIVEL_FUZZ_INPUT_SECONDS}
                     -P ${PROJECT_SOURCE_DIR}/cmake/RunFuzzer.cmake)
    # The run stops itself after its time; the ctest limit only catches a hung process.
    math(EXPR limit "${ONDRIVEL_FUZZ_SECONDS} * 3 + ${ONDRIVEL_FUZZ_INPUT_SECONDS} + 60")
    set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT ${limit}
                         ENVIRONMENT "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
endfunction()
