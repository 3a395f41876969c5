# Build information and provider settings. Each is a cache variable with a placeholder default and can be
# overridden per build (cmake -DZELTO_VERSION=0.3.18 ...). Secrets among them are never logged.

# "dev" marks a development build: plain-text storage, TRACE logging. The service and the desktop program are
# released together under one version: the interface asks the service to restart when the two differ.
set(ZELTO_VERSION "0.3.18" CACHE STRING "Version text of the build; \"dev\" marks a development build")
set(ZELTO_COMMIT "" CACHE STRING "Commit the build was made from; empty: read from git at configure time")

# 32 bytes, hexadecimal: the key of the encrypted storage file.
set(ZELTO_STORAGE_KEY "7a656c746f2d73746f726167652d6b65792d706c616365686f6c6465722d3332"
    CACHE STRING "AES-256 key of the storage file (64 hexadecimal digits)")
if(NOT ZELTO_STORAGE_KEY MATCHES "^[0-9a-fA-F]+$")
  message(FATAL_ERROR "ZELTO_STORAGE_KEY must be hexadecimal")
endif()
string(LENGTH "${ZELTO_STORAGE_KEY}" _key_length)
if(NOT _key_length EQUAL 64)
  message(FATAL_ERROR "ZELTO_STORAGE_KEY must be 64 hexadecimal digits (32 bytes)")
endif()

if(ZELTO_COMMIT STREQUAL "")
  execute_process(COMMAND git rev-parse HEAD
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE ZELTO_BUILD_COMMIT
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                  RESULT_VARIABLE _git_result)
  if(NOT _git_result EQUAL 0 OR ZELTO_BUILD_COMMIT STREQUAL "")
    set(ZELTO_BUILD_COMMIT "unknown")
  endif()
else()
  set(ZELTO_BUILD_COMMIT "${ZELTO_COMMIT}")
endif()
# The build's time is its source's, never the clock's, so that two builds of one commit are the same bytes:
# SOURCE_DATE_EPOCH when set, else the time of the last commit (the clock only without git). The package
# (packaging/make-deb) is dated with the same time.
set(ZELTO_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
set(ZELTO_SOURCE_DATE_EPOCH_FROM "environment")
if(ZELTO_SOURCE_DATE_EPOCH STREQUAL "")
  set(ZELTO_SOURCE_DATE_EPOCH_FROM "commit")
  execute_process(COMMAND git log -1 --format=%ct
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE ZELTO_SOURCE_DATE_EPOCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(ZELTO_SOURCE_DATE_EPOCH STREQUAL "")
  set(ZELTO_SOURCE_DATE_EPOCH_FROM "clock")
  string(TIMESTAMP ZELTO_SOURCE_DATE_EPOCH "%s" UTC)
endif()
if(NOT ZELTO_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH must be a number of seconds, not \"${ZELTO_SOURCE_DATE_EPOCH}\"")
endif()
# string(TIMESTAMP) reads SOURCE_DATE_EPOCH in place of the clock.
set(_outer_source_date_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} "${ZELTO_SOURCE_DATE_EPOCH}")
string(TIMESTAMP ZELTO_BUILD_TIME "%Y-%m-%d_%H:%M:%S" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${_outer_source_date_epoch}")
# A new commit (or another checkout) configures again, so that the stamp's commit and time follow it.
execute_process(COMMAND git rev-parse --git-path logs/HEAD
                WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                OUTPUT_VARIABLE _head_log
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT _head_log STREQUAL "")
  get_filename_component(_head_log "${_head_log}" ABSOLUTE BASE_DIR "${CMAKE_SOURCE_DIR}")
  if(EXISTS "${_head_log}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_head_log}")
  endif()
endif()

# The key as a C array initialiser: 0x7a, 0x65, ...
string(REGEX REPLACE "([0-9a-fA-F][0-9a-fA-F])" "0x\\1, " ZELTO_STORAGE_KEY_BYTES "${ZELTO_STORAGE_KEY}")

# PEM file of the J6 tunnel certificate authority, the only trust anchor of tunnel connections; its text is
# built into the service. The default is a placeholder (no server holds its key). Empty: no built-in
# authority, for test builds that name their test CA in J6_ANTIBLOCK_CA.
set(ZELTO_J6_CA_FILE "${CMAKE_SOURCE_DIR}/cmake/j6-ca-placeholder.pem"
    CACHE FILEPATH "PEM file of the J6 tunnel certificate authority (empty: none built in)")
set(ZELTO_J6_CA_PEM "")
if(NOT ZELTO_J6_CA_FILE STREQUAL "")
  file(READ "${ZELTO_J6_CA_FILE}" ZELTO_J6_CA_PEM)
  if(NOT ZELTO_J6_CA_PEM MATCHES "-----BEGIN CERTIFICATE-----")
    message(FATAL_ERROR "ZELTO_J6_CA_FILE holds no PEM certificate")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ZELTO_J6_CA_FILE}")
endif()

# The cloud API's entry discovery. The default entry is used until a published entry record has been fetched;
# the record passphrase decrypts those records (9 characters); the mirrors are the base URLs (each ending in
# "/") of the package registries that publish them, tried in order and separated by commas. ZELTO_ENTRY_URL
# and ZELTO_ENTRY_MIRRORS in the environment replace the entry and the mirrors at run time.
set(ZELTO_API_DEFAULT_ENTRY "https://api.zelto.invalid/" CACHE STRING "Default base URL of the cloud API")
set(ZELTO_ENTRY_PASSPHRASE "zelto-pw9" CACHE STRING "Passphrase of the published entry records; never logged")
set(ZELTO_ENTRY_MIRRORS
    "https://registry.npmjs.org/,https://npm-mirror.invalid/npm/,https://npm-mirror.invalid/repository/npm/"
    CACHE STRING "Base URLs of the registries publishing the entry records, comma-separated")
foreach(_setting ZELTO_API_DEFAULT_ENTRY ZELTO_ENTRY_PASSPHRASE ZELTO_ENTRY_MIRRORS)
  if("${${_setting}}" MATCHES "\\)SETTING")
    message(FATAL_ERROR "${_setting} must not hold the text )SETTING")
  endif()
endforeach()
