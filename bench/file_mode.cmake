# The file mode at project scale: open_drp and apply of 1 and of 300 titles, over a generated
# archive of Fusion-heavy sequence members, beside the floor of the same decoding layers
# (zlib, expat, hex, OpenSSL) measured in the same run. A plain program: it prints its numbers and is not
# run by ctest.
if(TARGET engine_service AND TARGET test_support)
    add_executable(file_mode_bench "${CMAKE_CURRENT_LIST_DIR}/file_mode.cpp")
    target_link_libraries(file_mode_bench PRIVATE engine_service offline_drp drp_edits
                                                  test_support expat ZLIB::ZLIB
                                                  ondrivel_warnings)
    target_compile_definitions(file_mode_bench PRIVATE
        FILE_MODE_FLOOR_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/file_mode_floor.py")
endif()
