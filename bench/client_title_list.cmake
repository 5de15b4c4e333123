# The client's title list rendering a Snapshot of 5000 titles, beside parsing that Snapshot's
# protocol line, which the client does for every Snapshot whatever it renders. Runs under the
# offscreen platform.
if(benchmark_FOUND AND TARGET ondrivel_client)
    add_executable(client_title_list_bench "${CMAKE_CURRENT_LIST_DIR}/client_title_list.cpp")
    target_link_libraries(client_title_list_bench PRIVATE ondrivel_client benchmark::benchmark
                                                          ondrivel_warnings)
endif()
