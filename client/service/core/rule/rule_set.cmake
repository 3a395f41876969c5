# The rule set, its text format and kinds, and the package-level engine with its learned lists.
target_sources(zelto_rule PRIVATE
  text_util.cpp ip_address.cpp cidr_index.cpp rule.cpp rule_set.cpp rule_text.cpp engine.cpp)
target_link_libraries(zelto_rule PUBLIC zelto_geoip zelto_config zelto_common zelto_log)

zelto_add_test(NAME rule_set_test
  SOURCES ip_address_test.cpp rule_set_test.cpp engine_test.cpp
  LIBS zelto_rule zelto_geoip zelto_geoip_testing zelto_config zelto_common zelto_log)
