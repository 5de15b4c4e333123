# The check action's own time per title against the fake llama-server, beside the server's
# time and beside the pass alone. A plain program: it prints its numbers and never fails.
if(TARGET engine_service AND TARGET test_support AND TARGET fake_llama_server)
    add_executable(engine_check_bench "${CMAKE_CURRENT_LIST_DIR}/engine_check.cpp")
    target_link_libraries(engine_check_bench PRIVATE engine_service test_support
                                                     ondrivel_warnings)
    target_include_directories(engine_check_bench PRIVATE
        "${PROJECT_SOURCE_DIR}/engine/model_host/src")
    target_compile_definitions(engine_check_bench PRIVATE
        FAKE_LLAMA_SERVER="$<TARGET_FILE:fake_llama_server>"
        ONDRIVEL_BENCH_ENGINE_DATA="${ONDRIVEL_ENGINE_DIR}/data")
    add_dependencies(engine_check_bench fake_llama_server)
endif()
