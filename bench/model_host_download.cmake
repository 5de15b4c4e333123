# Verified download of a generated model file over the local HTTPS server, beside the
# floor of one plain libcurl transfer of the same bytes and one SHA-256 pass over them.
# A plain program: it prints its numbers and is not run by ctest.
if(TARGET model_host AND TARGET fake_web_server)
    add_executable(model_host_download_bench "${CMAKE_CURRENT_LIST_DIR}/model_host_download.cpp")
    target_include_directories(model_host_download_bench PRIVATE
        "${PROJECT_SOURCE_DIR}/engine/model_host/src")
    target_link_libraries(model_host_download_bench PRIVATE model_host fake_web_server
                                                           CURL::libcurl OpenSSL::Crypto
                                                           ondrivel_warnings)
endif()
