# ondrivel_module(NAME SOURCES ... [DEPENDS module ...] [LIBS lib ...])
# Declares one engine module as a static library with its public headers in include/.
# DEPENDS names other engine modules and is checked against the load graph below;
# core is allowed everywhere. LIBS are third-party libraries.
set(ONDRIVEL_ALLOWED_engine_service model_host editor_link proof_pass decision_book offline_drp)
set(ONDRIVEL_ALLOWED_offline_drp drp_edits editor_link)
set(ONDRIVEL_ALLOWED_editor_link drp_edits)
set(ONDRIVEL_ALLOWED_drp_edits carrier_scan drp_codecs span_xml)
set(ONDRIVEL_ALLOWED_carrier_scan span_xml comp_codec drp_codecs)
set(ONDRIVEL_ALLOWED_model_host proof_pass)
set(ONDRIVEL_ALLOWED_proof_pass ru_hints)
set(ONDRIVEL_ALLOWED_span_xml "")
set(ONDRIVEL_ALLOWED_comp_codec "")
set(ONDRIVEL_ALLOWED_drp_codecs "")
set(ONDRIVEL_ALLOWED_decision_book "")
set(ONDRIVEL_ALLOWED_ru_hints "")

function(ondrivel_module name)
    cmake_parse_arguments(MOD "" "" "SOURCES;DEPENDS;LIBS" ${ARGN})
    if(NOT DEFINED ONDRIVEL_ALLOWED_${name})
        message(FATAL_ERROR "ondrivel_module: ${name} is not an engine module")
    endif()
    foreach(dependency IN LISTS MOD_DEPENDS)
        if(NOT dependency IN_LIST ONDRIVEL_ALLOWED_${name})
            message(FATAL_ERROR "ondrivel_module: ${name} may not link ${dependency}")
        endif()
    endforeach()
    add_library(${name} STATIC ${MOD_SOURCES})
    target_include_directories(${name} PUBLIC
        "$<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>"
        PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
    target_link_libraries(${name} PUBLIC core ${MOD_DEPENDS} PRIVATE ${MOD_LIBS} ondrivel_warnings)
endfunction()

# ondrivel_test(NAME SOURCES ... LIBS ...): one GoogleTest program registered with ctest.
function(ondrivel_test name)
    if(NOT ONDRIVEL_BUILD_TESTS)
        return()
    endif()
    cmake_parse_arguments(TST "" "" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
    add_executable(${name} ${TST_SOURCES})
    target_link_libraries(${name} PRIVATE ${TST_LIBS} GTest::gmock GTest::gtest_main
                                          ondrivel_warnings)
    # The header-only test helpers (case_name.hpp) serve tests that link no fixture code.
    target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests/support")
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                         PROPERTIES ENVIRONMENT "${TST_ENVIRONMENT}")
endfunction()
