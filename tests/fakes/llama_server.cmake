# fake_llama_server: stands in for llama.cpp's llama-server (README.md in llama_server/).
# Its output name is the real program's, so a test can also link or copy it as "llama"
# for the unified program.
set(fake_llama_dir "${CMAKE_CURRENT_LIST_DIR}/llama_server")
add_executable(fake_llama_server
    "${fake_llama_dir}/main.cpp" "${fake_llama_dir}/arguments.cpp" "${fake_llama_dir}/endpoints.cpp"
    "${fake_llama_dir}/http.cpp" "${fake_llama_dir}/log.cpp" "${fake_llama_dir}/script.cpp")
set_target_properties(fake_llama_server PROPERTIES
    OUTPUT_NAME llama-server RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests/fakes/llama")
target_link_libraries(fake_llama_server PRIVATE nlohmann_json::nlohmann_json Threads::Threads
                                                ondrivel_warnings)

if(ONDRIVEL_BUILD_TESTS)
    ondrivel_test(fake_llama_server_tests SOURCES "${fake_llama_dir}/llama_server_test.cpp"
        LIBS test_support nlohmann_json::nlohmann_json)
    target_compile_definitions(fake_llama_server_tests PRIVATE
        FAKE_LLAMA_SERVER="$<TARGET_FILE:fake_llama_server>")
    add_dependencies(fake_llama_server_tests fake_llama_server)
endif()
