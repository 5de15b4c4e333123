# fake_nvidia_smi: stands in for NVIDIA's nvidia-smi (README.md in nvidia_smi/). Its output
# name is the real program's, so a test puts its folder on PATH.
add_executable(fake_nvidia_smi "${CMAKE_CURRENT_LIST_DIR}/nvidia_smi/main.cpp")
set_target_properties(fake_nvidia_smi PROPERTIES
    OUTPUT_NAME nvidia-smi RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests/fakes/nvidia")
target_link_libraries(fake_nvidia_smi PRIVATE nlohmann_json::nlohmann_json ondrivel_warnings)
