# Third-party libraries, all from Debian packages (see scripts/setup).
#
# The daemon starts once per git merge driver call, so what the loader does before
# main() counts: libraries Debian ships as static archives are linked in (no loading
# or symbol binding at start), header-only ones are used as headers, and the two client
# libraries that bring trees of their own dependencies (libpq, libcurl) are loaded at
# run time by the one file that calls them, when a call first needs them.
find_package(Threads REQUIRED)

# rerev_static_library(<target> <name> [INCLUDE <header>] [LIBS <libs...>]): an
# interface target on lib<name>.a, with the libraries the archive itself needs.
function(rerev_static_library target name)
  cmake_parse_arguments(ARG "" "INCLUDE" "LIBS" ${ARGN})
  find_library(${target}_ARCHIVE NAMES lib${name}.a REQUIRED)
  add_library(${target} INTERFACE)
  target_link_libraries(${target} INTERFACE ${${target}_ARCHIVE} ${ARG_LIBS})
  if(ARG_INCLUDE)
    find_path(${target}_INCLUDE_DIR ${ARG_INCLUDE} REQUIRED)
    target_include_directories(${target} INTERFACE ${${target}_INCLUDE_DIR})
  endif()
endfunction()
find_package(nlohmann_json 3 REQUIRED)
find_package(RapidJSON REQUIRED)
find_package(fmt REQUIRED)
# fmt's headers only: its compiled part is built into rerev_common (fmt_library.cpp).
add_library(rerev_fmt INTERFACE)
get_target_property(FMT_INCLUDE_DIRS fmt::fmt INTERFACE_INCLUDE_DIRECTORIES)
target_include_directories(rerev_fmt INTERFACE ${FMT_INCLUDE_DIRS})
# libcrypto (the digests of src/common/digest.cpp, its low-level functions only) is linked in too. Its
# symbols stay out of the executables' exports, so that a shared library that brings
# its own libcrypto (libpq, libcurl, the tests' HTTP server library) binds to that one.
rerev_static_library(rerev_crypto crypto INCLUDE openssl/sha.h LIBS Threads::Threads ${CMAKE_DL_LIBS})
target_link_options(rerev_crypto INTERFACE "LINKER:--exclude-libs,libcrypto.a")

rerev_static_library(rerev_sqlite sqlite3 INCLUDE sqlite3.h LIBS Threads::Threads ${CMAKE_DL_LIBS} m)

# libpq: headers only; src/db/postgres_database.cpp loads the library (libpq5).
find_path(PQ_INCLUDE_DIR libpq-fe.h PATH_SUFFIXES postgresql REQUIRED)
add_library(rerev_pq INTERFACE)
target_include_directories(rerev_pq INTERFACE ${PQ_INCLUDE_DIR})
target_link_libraries(rerev_pq INTERFACE ${CMAKE_DL_LIBS})

rerev_static_library(rerev_re2 re2 LIBS Threads::Threads)

add_library(rerev_rapidjson INTERFACE)
if(TARGET RapidJSON)
  target_link_libraries(rerev_rapidjson INTERFACE RapidJSON)
elseif(RAPIDJSON_INCLUDE_DIRS)
  target_include_directories(rerev_rapidjson INTERFACE ${RAPIDJSON_INCLUDE_DIRS})
endif()

if(REREV_TESTS OR REREV_BENCH)
  find_package(GTest REQUIRED)
endif()
if(REREV_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Libraries of the runtime areas. Each is linked only by the library (or the one .cpp's
# library) that needs it, so their heavy headers stay out of everything else.
rerev_static_library(rerev_hiredis hiredis INCLUDE hiredis/hiredis.h)

rerev_static_library(rerev_yaml yaml INCLUDE yaml.h)

# toml++ as a header-only library: its one includer compiles the parser in.
find_path(TOMLPLUSPLUS_INCLUDE_DIR toml++/toml.h REQUIRED)
add_library(rerev_toml INTERFACE)
target_include_directories(rerev_toml INTERFACE ${TOMLPLUSPLUS_INCLUDE_DIR})
target_compile_definitions(rerev_toml INTERFACE TOML_HEADER_ONLY=1)

# libcurl: headers only; src/ci/http_client.cpp loads the library (libcurl4).
find_path(CURL_INCLUDE_DIR curl/curl.h REQUIRED)
add_library(rerev_curl INTERFACE)
target_include_directories(rerev_curl INTERFACE ${CURL_INCLUDE_DIR})
target_link_libraries(rerev_curl INTERFACE ${CMAKE_DL_LIBS})

# cpp-httplib: loopback fake servers in tests only.
find_path(HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
add_library(rerev_httplib INTERFACE)
target_include_directories(rerev_httplib INTERFACE ${HTTPLIB_INCLUDE_DIR})
# The shared library is built with these options; the header must see the same ones.
target_compile_definitions(rerev_httplib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT CPPHTTPLIB_ZLIB_SUPPORT
                           CPPHTTPLIB_BROTLI_SUPPORT)
find_library(HTTPLIB_LIBRARY cpp-httplib REQUIRED)
target_link_libraries(rerev_httplib INTERFACE ${HTTPLIB_LIBRARY} Threads::Threads)
