# How soon a model preparation names the program that holds the model's port: a listener
# that takes connections and never answers, beside one that answers at once. A plain
# program: it prints its numbers and is not run by ctest.
if(TARGET model_host AND TARGET fake_web_server)
    add_executable(model_host_port_bench "${CMAKE_CURRENT_LIST_DIR}/model_host_port.cpp")
    target_include_directories(model_host_port_bench PRIVATE
        "${PROJECT_SOURCE_DIR}/engine/model_host/src")
    target_link_libraries(model_host_port_bench PRIVATE model_host fake_web_server
                                                       ondrivel_warnings)
endif()
