# Warnings every target of ours compiles with.
add_library(zelto_warnings INTERFACE)
target_compile_options(zelto_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Wunused
  -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough)
