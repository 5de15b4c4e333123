# The GPU evidence over a full 24 MiB server log, beside the floor of reading the same
# window and looking at it once. A plain program: it prints its numbers and is not run by
# ctest.
if(TARGET model_host)
    add_executable(model_host_evidence_bench "${CMAKE_CURRENT_LIST_DIR}/model_host_evidence.cpp")
    target_link_libraries(model_host_evidence_bench PRIVATE model_host ondrivel_warnings)
endif()
