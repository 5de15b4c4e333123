# fake_web_server: an HTTPS (or plain HTTP) server on 127.0.0.1 for the download tests,
# with a certificate authority made at test time, scripted faults and a request record.
find_package(OpenSSL REQUIRED COMPONENTS SSL Crypto)
add_library(fake_web_server STATIC "${CMAKE_CURRENT_LIST_DIR}/web/web_server.cpp")
target_include_directories(fake_web_server PUBLIC "${CMAKE_CURRENT_LIST_DIR}/web")
target_link_libraries(fake_web_server PUBLIC OpenSSL::SSL OpenSSL::Crypto Threads::Threads
                                      PRIVATE ondrivel_warnings)
