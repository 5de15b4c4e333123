# fake_server_child: a child process for the owned-server tests (can ignore SIGTERM and
# reports the descriptors it inherited).
add_executable(fake_server_child "${CMAKE_CURRENT_LIST_DIR}/server_child.cpp")
target_link_libraries(fake_server_child PRIVATE ondrivel_warnings)
