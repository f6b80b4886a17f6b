# The areas a release build keeps at CMake's -O3: their benchmarks run measurably
# faster for it (the request path in common and daemon, line mapping, the room runtime).
# The rest run as fast at -O2, which compiles them markedly faster.
set(REREV_O3_AREAS common daemon mapping rooms)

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
  # A library compiles its files in batches (one translation unit per few files): the
  # shared headers are read and their templates instantiated once per batch, not once
  # per file. Names in a file's anonymous namespace (and its file-level statics) must
  # therefore be unique within its library, whichever batch each file falls in: one name,
  # one file. That holds for functions whose parameters differ as well: two files' helpers
  # of one name become one overload set in a batch, where a call may quietly take the
  # other file's, and the batches change as files are added. A batch holds up to 32
  # files, so that every library but the largest is one batch: each batch more repeats
  # the shared headers' instantiations (at 16, common, merge and rpc took two each, 2 to 4
  # per cent more CPU time for a clean build).
  set_target_properties(rerev_${area} PROPERTIES UNITY_BUILD ${REREV_UNITY_BUILD} UNITY_BUILD_BATCH_SIZE 32)
  if(NOT area IN_LIST REREV_O3_AREAS)
    target_compile_options(rerev_${area} PRIVATE $<$<CONFIG:Release>:-O2>)
  endif()
  # The request path every call runs (line reading, JSON reading and writing, dispatch,
  # the request log) is compiled file by file, as it was measured.
  if(area STREQUAL "rpc")
    # The route table instantiates every params record's decoder: the library's largest
    # unit on its own, so that it does not hold a batch's other files back at the end.
    set_source_files_properties("${CMAKE_CURRENT_SOURCE_DIR}/routes.cpp" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  elseif(area STREQUAL "daemon")
    set(hot transport.cpp line_reader.cpp server.cpp rpc_log.cpp)
    list(TRANSFORM hot PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/")
    set_source_files_properties(${hot} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  elseif(area STREQUAL "common")
    file(GLOB hot CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/json_*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/record*.cpp"
         "${CMAKE_CURRENT_SOURCE_DIR}/value_tokens.cpp")
    set_source_files_properties(${hot} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()

# rerev_test(<area> DEPS <targets...> [THREADED <tests...>])
# One GoogleTest executable per folder under tests/; each test case is its own CTest test.
# THREADED names the tests (Suite.Name) that run the program's own threads in a program
# scripts/tsan does not otherwise run: in the ThreadSanitizer build they run once more
# together, as the test <area>_tests.Threaded with the label "threads".
function(rerev_test area)
  cmake_parse_arguments(ARG "" "" "DEPS;THREADED" ${ARGN})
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
  # Test files compile against the precompiled header of rerev_testsupport and, like the
  # libraries, in batches: a test file's cost is mostly GoogleTest's and the JSON
  # library's templates, instantiated once per batch instead of once per file (a test
  # program takes about a third of the CPU time). So the names in a test file's anonymous
  # namespace must be unique within its program.
  target_precompile_headers(${area}_tests REUSE_FROM rerev_testsupport)
  set_target_properties(${area}_tests PROPERTIES UNITY_BUILD ${REREV_UNITY_BUILD} UNITY_BUILD_BATCH_SIZE 8)
  # A program whose tests open PostgreSQL databases shares one server across its test
  # processes: a CTest fixture starts it before the first and stops it after the last.
  set(uses_pg FALSE)
  file(GLOB test_headers CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.h")
  foreach(src IN LISTS sources test_headers)
    file(STRINGS ${src} pg_lines REGEX "createPgDatabase|createBackendDatabase|REREV_PG_DATABASE|REREV_BACKEND_DATABASE")
    if(pg_lines)
      set(uses_pg TRUE)
    endif()
  endforeach()
  # Every test process looks for leaks at its exit (whatever ASAN_OPTIONS the caller set,
  # the last setting wins); a leak is a fault, not noise.
  set(leaks "ASAN_OPTIONS=path_list_append:detect_leaks=1")
  if(uses_pg)
    set(pg_key "${CMAKE_CURRENT_BINARY_DIR}/${area}_tests")
    add_test(NAME ${area}_tests.StartPostgres COMMAND rerev_pg_fixture start ${pg_key})
    add_test(NAME ${area}_tests.StopPostgres COMMAND rerev_pg_fixture stop ${pg_key})
    set_tests_properties(${area}_tests.StartPostgres PROPERTIES FIXTURES_SETUP ${area}_postgres TIMEOUT 300
      LABELS ${area})
    set_tests_properties(${area}_tests.StopPostgres PROPERTIES FIXTURES_CLEANUP ${area}_postgres TIMEOUT 120
      LABELS ${area})
    gtest_discover_tests(${area}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300 LABELS ${area} FIXTURES_REQUIRED ${area}_postgres ENVIRONMENT "REREV_PG_SHARED=${pg_key}"
                 ENVIRONMENT_MODIFICATION "${leaks}")
  else()
    gtest_discover_tests(${area}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300 LABELS ${area} ENVIRONMENT_MODIFICATION "${leaks}")
  endif()
  if(ARG_THREADED AND REREV_SANITIZE_THREAD)
    list(JOIN ARG_THREADED ":" filter)
    add_test(NAME ${area}_tests.Threaded COMMAND ${area}_tests --gtest_filter=${filter})
    set_tests_properties(${area}_tests.Threaded PROPERTIES TIMEOUT 600 LABELS threads)
  endif()
endfunction()
