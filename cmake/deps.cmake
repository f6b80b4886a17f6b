# Third-party libraries, all from Debian packages (see scripts/setup).
find_package(Threads REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(RapidJSON REQUIRED)
find_package(fmt REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL REQUIRED)

find_path(PQ_INCLUDE_DIR libpq-fe.h PATH_SUFFIXES postgresql REQUIRED)
find_library(PQ_LIBRARY pq REQUIRED)
add_library(rerev_pq INTERFACE)
target_include_directories(rerev_pq INTERFACE ${PQ_INCLUDE_DIR})
target_link_libraries(rerev_pq INTERFACE ${PQ_LIBRARY})

find_library(RE2_LIBRARY re2 REQUIRED)
add_library(rerev_re2 INTERFACE)
target_link_libraries(rerev_re2 INTERFACE ${RE2_LIBRARY})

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
find_path(HIREDIS_INCLUDE_DIR hiredis/hiredis.h REQUIRED)
find_library(HIREDIS_LIBRARY hiredis REQUIRED)
add_library(rerev_hiredis INTERFACE)
target_include_directories(rerev_hiredis INTERFACE ${HIREDIS_INCLUDE_DIR})
target_link_libraries(rerev_hiredis INTERFACE ${HIREDIS_LIBRARY})

find_package(yaml-cpp REQUIRED)
add_library(rerev_yaml INTERFACE)
target_link_libraries(rerev_yaml INTERFACE yaml-cpp)

find_package(tomlplusplus REQUIRED)
add_library(rerev_toml INTERFACE)
target_link_libraries(rerev_toml INTERFACE tomlplusplus::tomlplusplus)

find_package(CURL REQUIRED)
add_library(rerev_curl INTERFACE)
target_link_libraries(rerev_curl INTERFACE CURL::libcurl)

find_package(CLI11 REQUIRED)
add_library(rerev_cli11 INTERFACE)
target_link_libraries(rerev_cli11 INTERFACE CLI11::CLI11)

# cpp-httplib: loopback fake servers in tests only.
find_path(HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
add_library(rerev_httplib INTERFACE)
target_include_directories(rerev_httplib INTERFACE ${HTTPLIB_INCLUDE_DIR})
# The shared library is built with these options; the header must see the same ones.
target_compile_definitions(rerev_httplib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT CPPHTTPLIB_ZLIB_SUPPORT
                           CPPHTTPLIB_BROTLI_SUPPORT)
find_library(HTTPLIB_LIBRARY cpp-httplib REQUIRED)
target_link_libraries(rerev_httplib INTERFACE ${HTTPLIB_LIBRARY} Threads::Threads)
