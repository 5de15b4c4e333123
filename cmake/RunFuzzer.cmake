# Runs one libFuzzer binary for a bounded time over a copy of its seed corpus.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
if(SEEDS AND EXISTS "${SEEDS}")
    file(GLOB seeds "${SEEDS}/*")
    if(seeds)
        file(COPY ${seeds} DESTINATION "${WORK}")
    endif()
endif()
# A crashing, leaking, slow (-timeout) or memory-hungry input fails the run and is kept
# as an artifact in the work folder.
execute_process(COMMAND "${FUZZER}" -max_total_time=${SECONDS} -timeout=${INPUT_SECONDS}
                        -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1
                        -artifact_prefix=${WORK}/ "${WORK}"
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "fuzzer ${FUZZER} failed: ${result} (artifacts in ${WORK})")
endif()
