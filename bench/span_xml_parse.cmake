# span_xml parse throughput and peak memory on a generated 100 MB member, beside expat
# alone on the same bytes. A plain program: it prints its numbers and never fails.
if(TARGET span_xml)
    add_executable(span_xml_parse_bench "${CMAKE_CURRENT_LIST_DIR}/span_xml_parse.cpp")
    target_link_libraries(span_xml_parse_bench PRIVATE span_xml expat ondrivel_warnings)
endif()
