# Warning flags shared by every target of the project.
add_library(ondrivel_warnings INTERFACE)
target_compile_options(ondrivel_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
    -Wunused -Woverloaded-virtual -Wconversion -Wsign-conversion -Wnull-dereference
    -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
# CI turns warnings into errors; remembered in the cache so an automatic re-configure
# without the variable keeps it.
if(DEFINED ENV{CI})
    set(ONDRIVEL_WERROR ON CACHE BOOL "Treat warnings as errors" FORCE)
endif()
if(ONDRIVEL_WERROR)
    target_compile_options(ondrivel_warnings INTERFACE -Werror)
endif()
