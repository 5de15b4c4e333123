# One request on sessions of 1 800, 6 800 and 27 000 titles as the client sees it: the
# engine's request loop in a child process, from the request line written to the last byte
# of the answer read, beside the floor of a child answering with the same bytes from memory
# over the same pipe, measured in the same run. A plain program: it prints its numbers and
# is not run by ctest.
if(TARGET engine_service AND TARGET test_support)
    add_executable(engine_request_bench "${CMAKE_CURRENT_LIST_DIR}/engine_request.cpp")
    target_link_libraries(engine_request_bench PRIVATE engine_service decision_book test_support
                                                       ondrivel_warnings)
endif()
