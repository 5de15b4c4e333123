# Time and peak memory of the file-mode scan on each crafted hostile archive, of the
# request loop on hostile request lines and of the answer reader on hostile model
# replies, one fresh process per row. A plain program: it prints its numbers and is not
# run by ctest.
if(TARGET engine_service AND TARGET test_support)
    add_executable(hostile_inputs_bench "${CMAKE_CURRENT_LIST_DIR}/hostile_inputs.cpp")
    target_link_libraries(hostile_inputs_bench PRIVATE engine_service offline_drp proof_pass
                                                       test_support ondrivel_warnings)
endif()
