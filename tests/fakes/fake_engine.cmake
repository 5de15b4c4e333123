# fake_engine: stands in for ondrivel-engine in the client's tests. It replays the script
# "fake-engine.script" from its working folder and logs what it received.
add_executable(fake_engine "${CMAKE_CURRENT_LIST_DIR}/fake_engine.cpp")
target_link_libraries(fake_engine PRIVATE nlohmann_json::nlohmann_json ondrivel_warnings)
