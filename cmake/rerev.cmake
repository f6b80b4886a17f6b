# rerev_library(<area> DEPS <targets...>)
# One static library per folder under src/; every .cpp of the folder and its subfolders
# belongs to it.
function(rerev_library area)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(NOT sources)
    add_library(rerev_${area} INTERFACE)
    target_include_directories(rerev_${area} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(rerev_${area} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(rerev_${area} STATIC ${sources})
  target_include_directories(rerev_${area} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(rerev_${area} PUBLIC ${ARG_DEPS})
  if(NOT area STREQUAL "common")
    target_precompile_headers(rerev_${area} REUSE_FROM rerev_common)
  endif()
endfunction()

# rerev_test(<area> DEPS <targets...>)
# One GoogleTest executable per folder under tests/; each test case is its own CTest test.
function(rerev_test area)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(NOT sources)
    return()
  endif()
  add_executable(${area}_tests ${sources})
  target_include_directories(${area}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${area}_tests PRIVATE ${ARG_DEPS} rerev_testsupport GTest::gtest GTest::gtest_main)
  target_compile_definitions(${area}_tests PRIVATE
    REREV_BINARY="$<TARGET_FILE:rerev>"
    REREV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${area}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
endfunction()
