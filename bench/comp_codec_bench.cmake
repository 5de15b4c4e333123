# Scan and update of a composition payload with 1000 Text+ tools, beside the zlib work
# on the same tool text that any reader and writer of the payload has to do.
if(benchmark_FOUND AND TARGET comp_codec AND TARGET test_support)
    add_executable(comp_codec_bench "${CMAKE_CURRENT_LIST_DIR}/comp_codec_bench.cpp")
    target_link_libraries(comp_codec_bench PRIVATE comp_codec test_support ZLIB::ZLIB
                                                   benchmark::benchmark ondrivel_warnings)
endif()
