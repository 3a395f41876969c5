# Debian's hardening flags (what dpkg-buildflags gives with hardening=+all on Debian 12): stack protector,
# _FORTIFY_SOURCE, format-string checks, full RELRO with immediate binding. The service runs as root and
# parses network input, so every program and library of ours is built with them, tests included: one set of
# flags for the whole build keeps the shared precompiled header usable everywhere.
# The checked builds (AddressSanitizer, ThreadSanitizer, fuzzing) turn this off: the fortified *_chk
# functions bypass the sanitizers' interceptors.
option(ZELTO_HARDENING "Build with Debian's hardening flags" ON)
if(ZELTO_HARDENING)
  add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
  # _FORTIFY_SOURCE works only when optimising; a Debug build (-O0) goes without.
  add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
  add_link_options(LINKER:-z,relro LINKER:-z,now)
endif()
