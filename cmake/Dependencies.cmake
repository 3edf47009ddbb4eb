# Every library comes from the distribution's packages (see scripts/setup.sh).
# Vectorscan, libyaml and libsodium ship no CMake package, so they are found by hand.

find_path(HS_INCLUDE_DIR hs/hs.h REQUIRED)
find_library(HS_LIBRARY NAMES hs REQUIRED)
add_library(tarvex::hs UNKNOWN IMPORTED)
set_target_properties(tarvex::hs PROPERTIES
  IMPORTED_LOCATION "${HS_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${HS_INCLUDE_DIR}")

find_path(YAML_INCLUDE_DIR yaml.h REQUIRED)
find_library(YAML_LIBRARY NAMES yaml REQUIRED)
add_library(tarvex::yaml UNKNOWN IMPORTED)
set_target_properties(tarvex::yaml PROPERTIES
  IMPORTED_LOCATION "${YAML_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${YAML_INCLUDE_DIR}")

# libsodium derives Ed25519 keys and signs (scanner/crypto.cpp says why).
find_path(SODIUM_INCLUDE_DIR sodium.h REQUIRED)
find_library(SODIUM_LIBRARY NAMES sodium REQUIRED)
add_library(tarvex::sodium UNKNOWN IMPORTED)
set_target_properties(tarvex::sodium PROPERTIES
  IMPORTED_LOCATION "${SODIUM_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${SODIUM_INCLUDE_DIR}")

find_package(TBB REQUIRED)
find_package(OpenSSL 3.0 REQUIRED COMPONENTS Crypto)
find_package(simdjson REQUIRED)
find_package(Threads REQUIRED)

if(TARVEX_BUILD_EXTENSION)
  # Development.SABIModule: build against the stable ABI (CMake >= 3.26).
  find_package(Python 3.10 REQUIRED COMPONENTS Interpreter Development.SABIModule)
endif()
