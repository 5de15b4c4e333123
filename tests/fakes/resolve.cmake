# The simulated DaVinci Resolve: tests/fakes/resolve/DaVinciResolveScript.py answers the
# scripting calls from a world model and has resolve_archive write and read its project
# archives (built with the fixture builders, read back with the archive reader).
add_executable(resolve_archive "${CMAKE_CURRENT_LIST_DIR}/resolve_archive.cpp")
target_link_libraries(resolve_archive PRIVATE test_support drp_edits core ondrivel_warnings)
set(ONDRIVEL_FAKE_RESOLVE_DIR "${CMAKE_CURRENT_LIST_DIR}/resolve" CACHE INTERNAL
    "Folder of the simulated DaVinciResolveScript module")
