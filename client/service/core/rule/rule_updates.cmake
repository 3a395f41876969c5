# The built-in Clash rule descriptions and their conversion, the rule-provider downloads, the rule cache and
# the rule updates.

# Base URL of the public rule lists the built-in configurations name ("<base>/gfw.txt", ...). The
# environment variable ZELTO_RULE_DOWNLOAD_BASE replaces it at start-up.
set(ZELTO_RULE_DOWNLOAD_BASE "https://cdn.jsdelivr.net/gh/Loyalsoldier/clash-rules@release"
    CACHE STRING "Base URL of the rule-provider lists")

find_package(yaml-cpp REQUIRED)

target_sources(zelto_rule PRIVATE
  clash_builtin.cpp clash_convert.cpp providers.cpp providers_download.cpp rule_cache.cpp updater.cpp
  updater_clock.cpp updater_pending.cpp)
set_source_files_properties(clash_builtin.cpp PROPERTIES
  COMPILE_DEFINITIONS "ZELTO_RULE_DOWNLOAD_BASE=\"${ZELTO_RULE_DOWNLOAD_BASE}\"")
target_link_libraries(zelto_rule PUBLIC zelto_common zelto_thread_pools PRIVATE zelto_config zelto_log yaml-cpp zelto_http_client ZLIB::ZLIB)

zelto_add_test(NAME rule_updates_test
  SOURCES clash_convert_test.cpp providers_test.cpp rule_cache_test.cpp updater_test.cpp updater_clock_test.cpp
          testing/providers_server_fixture.cpp
  LIBS zelto_rule zelto_config zelto_common zelto_log zelto_http_client)
target_compile_definitions(rule_updates_test PRIVATE ZELTO_RULE_FIXTURES="${CMAKE_SOURCE_DIR}/tests/fixtures/rules")
