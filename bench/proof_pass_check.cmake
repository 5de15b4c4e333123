# The proofreading pass's own time per title against the fake llama-server, beside the
# server's time, and the spelling hints inside the request builder and the dictionary-only
# pass. A plain program: it prints its numbers and never fails.
if(TARGET proof_pass AND TARGET test_support AND TARGET fake_llama_server)
    add_executable(proof_pass_check_bench "${CMAKE_CURRENT_LIST_DIR}/proof_pass_check.cpp")
    target_link_libraries(proof_pass_check_bench PRIVATE proof_pass test_support ondrivel_warnings)
    target_compile_definitions(proof_pass_check_bench PRIVATE
        FAKE_LLAMA_SERVER="$<TARGET_FILE:fake_llama_server>"
        ONDRIVEL_BENCH_ENGINE_DATA="${ONDRIVEL_ENGINE_DIR}/data")
    add_dependencies(proof_pass_check_bench fake_llama_server)
endif()
