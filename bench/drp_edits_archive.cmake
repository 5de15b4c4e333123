# Archive scan and verified write of a generated ~100 MB project archive with 5000 titles,
# beside the floor of inflating every member and hashing the file once. A plain program:
# it prints its numbers and is not run by ctest.
if(TARGET drp_edits AND TARGET test_support)
    add_executable(drp_edits_archive_bench "${CMAKE_CURRENT_LIST_DIR}/drp_edits_archive.cpp")
    target_link_libraries(drp_edits_archive_bench PRIVATE drp_edits test_support
                                                          ondrivel_warnings)
endif()
