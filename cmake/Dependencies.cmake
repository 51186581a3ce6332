# Finds the libraries the program builds on and checks them at configure time,
# so that a missing package is named here rather than by a compiler error.
# Each header-only library becomes an imported target that carries its flags.
set(corvex_debian_hint "On Debian: apt-get install")

find_package(OpenSSL 3)
if(NOT OPENSSL_FOUND)
  message(FATAL_ERROR "OpenSSL 3 (libssl, libcrypto) was not found. "
                      "${corvex_debian_hint} libssl-dev")
endif()
find_package(Threads REQUIRED)

# Standalone Asio (not the one inside Boost), 1.22 or newer: the awaitable
# operators and as_tuple the relays use are in that release.
find_path(CORVEX_ASIO_INCLUDE_DIR asio/version.hpp)
if(NOT CORVEX_ASIO_INCLUDE_DIR)
  message(FATAL_ERROR "Standalone Asio (asio.hpp) was not found. "
                      "${corvex_debian_hint} libasio-dev")
endif()
file(STRINGS ${CORVEX_ASIO_INCLUDE_DIR}/asio/version.hpp asio_version_line
     REGEX "^#define ASIO_VERSION [0-9]+")
string(REGEX REPLACE "^#define ASIO_VERSION ([0-9]+).*" "\\1" asio_version_number
       "${asio_version_line}")
if(NOT asio_version_number OR asio_version_number LESS 102200)
  message(FATAL_ERROR "Asio 1.22 or newer is needed, found ASIO_VERSION "
                      "'${asio_version_number}' in ${CORVEX_ASIO_INCLUDE_DIR}.")
endif()
message(STATUS "Found Asio: ${CORVEX_ASIO_INCLUDE_DIR} (ASIO_VERSION ${asio_version_number})")
add_library(corvex::asio INTERFACE IMPORTED)
target_include_directories(corvex::asio INTERFACE ${CORVEX_ASIO_INCLUDE_DIR})
target_link_libraries(corvex::asio INTERFACE Threads::Threads)
target_compile_definitions(corvex::asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
# A connection's set-up and relay nest a dozen coroutines and operations,
# each with a small frame; the worker keeps that many blocks of each kind
# for the next connection instead of Asio's two, so most never reach malloc.
# Every file must see the same value: it sets the layout of Asio's
# per-thread state.
target_compile_definitions(corvex::asio INTERFACE ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=16)
# Asio detects C++20 coroutines on g++ by itself; on clang it looks only for
# the old coroutines TS, so the standard coroutine support is switched on here.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_definitions(corvex::asio INTERFACE ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
endif()

find_path(CORVEX_RAPIDJSON_INCLUDE_DIR rapidjson/document.h)
if(NOT CORVEX_RAPIDJSON_INCLUDE_DIR)
  message(FATAL_ERROR "RapidJSON (rapidjson/document.h) was not found. "
                      "${corvex_debian_hint} rapidjson-dev")
endif()
message(STATUS "Found RapidJSON: ${CORVEX_RAPIDJSON_INCLUDE_DIR}")
add_library(corvex::rapidjson INTERFACE IMPORTED)
target_include_directories(corvex::rapidjson INTERFACE ${CORVEX_RAPIDJSON_INCLUDE_DIR})
