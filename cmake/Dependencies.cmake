# Every library comes from the distribution's packages (see scripts/setup.sh).
# Vectorscan, libyaml, libsodium and PCRE2 ship no CMake package, so they are found by hand.

# tarvex_import_library(NAME HEADER LIBRARY): the imported target tarvex::NAME
# for the library LIBRARY whose include directory holds HEADER.
function(tarvex_import_library name header library)
  string(TOUPPER "${name}" upper)
  find_path(${upper}_INCLUDE_DIR ${header} REQUIRED)
  find_library(${upper}_LIBRARY NAMES ${library} REQUIRED)
  add_library(tarvex::${name} UNKNOWN IMPORTED GLOBAL)
  set_target_properties(tarvex::${name} PROPERTIES
    IMPORTED_LOCATION "${${upper}_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${${upper}_INCLUDE_DIR}")
endfunction()

tarvex_import_library(hs hs/hs.h hs)
tarvex_import_library(yaml yaml.h yaml)
# PCRE2 (8-bit) confirms custom rule matches exactly (rules/rule_set.hpp says why).
tarvex_import_library(pcre2 pcre2.h pcre2-8)
# libsodium derives Ed25519 keys and signs (scanner/crypto.cpp says why).
tarvex_import_library(sodium sodium.h sodium)

find_package(TBB REQUIRED)
find_package(OpenSSL 3.0 REQUIRED COMPONENTS Crypto)
find_package(simdjson REQUIRED)
find_package(Threads REQUIRED)

if(TARVEX_BUILD_EXTENSION)
  # Development.SABIModule: build against the stable ABI (CMake >= 3.26).
  find_package(Python 3.10 REQUIRED COMPONENTS Interpreter Development.SABIModule)
endif()
