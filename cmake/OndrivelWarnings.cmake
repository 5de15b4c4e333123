# Warning flags shared by every target of the project.
add_library(ondrivel_warnings INTERFACE)
target_compile_options(ondrivel_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
    -Wunused -Woverloaded-virtual -Wconversion -Wsign-conversion -Wnull-dereference
    -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
if(ONDRIVEL_WERROR OR DEFINED ENV{CI})
    target_compile_options(ondrivel_warnings INTERFACE -Werror)
endif()
