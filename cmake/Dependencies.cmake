# Every library comes from the system's packages (see scripts/setup.sh).
# Vectorscan, libyaml, libsodium and PCRE2 ship no CMake package, so they are found by hand.
#
# A missing library stops the build with one line naming it and the package
# that provides it on the usual systems, rather than a CMake variable name.
#
# TARVEX_STATIC_DEPS links libcrypto and libyaml statically (their static
# archives are position-independent on Debian and most distributions), with
# their symbols hidden inside the extension: the self-contained wheel carries
# its own OpenSSL without clashing with the one that Python's ssl and hashlib,
# or cryptography, load into the same process. The other libraries stay
# shared and are bundled into the wheel by auditwheel (scripts/build_wheel.sh).
option(TARVEX_STATIC_DEPS "Link OpenSSL's libcrypto and libyaml statically (release wheels)" OFF)

# tarvex_missing(WHAT DEBIAN FEDORA HOMEBREW): stops the build naming the
# library and its packages, on one line (FATAL_ERROR would rewrap it).
function(tarvex_missing what debian fedora homebrew)
  message(NOTICE
    "Tarvex needs ${what} to build from source: install it with your system's package "
    "manager (Debian/Ubuntu: ${debian}; Fedora/RHEL: ${fedora}; Homebrew: ${homebrew}), "
    "or install a prebuilt tarvex wheel instead.")
  message(FATAL_ERROR "missing native library: ${what}")
endfunction()

# tarvex_import_library(NAME HEADER LIBRARIES WHAT DEBIAN FEDORA HOMEBREW): the
# imported target tarvex::NAME for the first of LIBRARIES found, whose include
# directory holds HEADER.
function(tarvex_import_library name header libraries what debian fedora homebrew)
  string(TOUPPER "${name}" upper)
  find_path(${upper}_INCLUDE_DIR ${header})
  find_library(${upper}_LIBRARY NAMES ${libraries})
  if(NOT ${upper}_INCLUDE_DIR OR NOT ${upper}_LIBRARY)
    tarvex_missing("${what}" "${debian}" "${fedora}" "${homebrew}")
  endif()
  add_library(tarvex::${name} UNKNOWN IMPORTED GLOBAL)
  set_target_properties(tarvex::${name} PROPERTIES
    IMPORTED_LOCATION "${${upper}_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${${upper}_INCLUDE_DIR}")
endfunction()

tarvex_import_library(hs hs/hs.h hs "Vectorscan (or Hyperscan)"
  libvectorscan-dev vectorscan-devel vectorscan)
if(TARVEX_STATIC_DEPS)
  set(TARVEX_YAML_NAMES libyaml.a yaml)
else()
  set(TARVEX_YAML_NAMES yaml)
endif()
tarvex_import_library(yaml yaml.h "${TARVEX_YAML_NAMES}" libyaml libyaml-dev libyaml-devel libyaml)
# libsodium derives Ed25519 keys and signs (signatures/signatures.cpp says why).
tarvex_import_library(sodium sodium.h sodium libsodium libsodium-dev libsodium-devel libsodium)
# PCRE2 (8-bit) confirms custom rule matches exactly (rules/rule_set.hpp says why).
tarvex_import_library(pcre2 pcre2.h pcre2-8 PCRE2 libpcre2-dev pcre2-devel pcre2)
if(TARVEX_STATIC_DEPS)
  set(TARVEX_UTF8PROC_NAMES libutf8proc.a utf8proc)
else()
  set(TARVEX_UTF8PROC_NAMES utf8proc)
endif()
# utf8proc: the detection layer's Unicode normalisation (detect/normalise.hpp).
tarvex_import_library(utf8proc utf8proc.h "${TARVEX_UTF8PROC_NAMES}" utf8proc libutf8proc-dev
  utf8proc-devel utf8proc)
if(TARVEX_STATIC_DEPS)
  # Declared without default visibility: its symbols stay inside the extension.
  set_property(TARGET tarvex::utf8proc APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS UTF8PROC_STATIC)
endif()

find_package(TBB QUIET)
if(NOT TBB_FOUND)
  tarvex_missing("oneTBB" libtbb-dev tbb-devel tbb)
endif()
if(TARVEX_STATIC_DEPS)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
endif()
find_package(OpenSSL 3.0 QUIET COMPONENTS Crypto)
if(NOT OpenSSL_FOUND)
  tarvex_missing("OpenSSL 3" libssl-dev openssl-devel openssl@3)
endif()
find_package(simdjson QUIET)
if(NOT simdjson_FOUND)
  tarvex_missing("simdjson" libsimdjson-dev simdjson-devel simdjson)
endif()
find_package(Threads REQUIRED)

if(TARVEX_BUILD_EXTENSION)
  # Development.SABIModule: build against the stable ABI (CMake >= 3.26).
  find_package(Python 3.10 QUIET COMPONENTS Interpreter Development.SABIModule)
  if(NOT Python_FOUND)
    tarvex_missing("the headers of Python 3.10 or later" python3-dev python3-devel python)
  endif()
endif()
