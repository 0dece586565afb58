# Build conventions shared by every package of the project.
include_guard(GLOBAL)

set(CMAKE_CXX_STANDARD 23)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS ON)          # -std=gnu++23 (same as gnu++2b on GCC 12)
set(CMAKE_C_STANDARD 11)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()
# Release programs at -O2, not CMake's -O3: as fast in the manager's passes,
# with an eighth less code, whose touched pages count in its resident memory.
string(REPLACE "-O3" "-O2" CMAKE_CXX_FLAGS_RELEASE "${CMAKE_CXX_FLAGS_RELEASE}")
string(REPLACE "-O3" "-O2" CMAKE_C_FLAGS_RELEASE "${CMAKE_C_FLAGS_RELEASE}")

find_program(OSTREL_CCACHE ccache)
if(OSTREL_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER ${OSTREL_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${OSTREL_CCACHE})
endif()

# Sanitizer trees build at -Og with line tables only (-g1): a third of the compile time of -O2 -g,
# and still symbolised stack traces (function, file and line) in the sanitizers' reports. The
# address tree goes further, below.
if(NOT OSTREL_SANITIZE STREQUAL "none" AND CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-Og -g1 -DNDEBUG")
  set(CMAKE_C_FLAGS_RELWITHDEBINFO "-Og -g1 -DNDEBUG")
  # The JSON library's parser and serializer compiled once (platform/json/json.h).
  add_compile_definitions(OSTREL_JSON_EXTERN_TEMPLATES)
  # Every source with -pthread (as the targets that use threads get it anyway), so that its
  # _REENTRANT matches the precompiled headers' everywhere.
  add_compile_options(-pthread)
  add_link_options(-pthread)
endif()

if(OSTREL_SANITIZE STREQUAL "address")
  # The address tree compiles at -O0, and AddressSanitizer's checks are calls into its runtime rather
  # than inline code: every check is kept, a package batch takes about 15 % less processor time to
  # compile (the whole tree 4 %), and the CPU-bound tests take about a fifth more (most of the
  # tests' time is spent waiting on their peers). ThreadSanitizer's tree gains nothing from -O0 and
  # keeps -Og.
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O0 -g1 -DNDEBUG")
    set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O0 -g1 -DNDEBUG")
  endif()
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
                      --param=asan-instrumentation-with-call-threshold=0)
  add_link_options(-fsanitize=address,undefined)
elseif(OSTREL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT OSTREL_SANITIZE STREQUAL "none")
  message(FATAL_ERROR "OSTREL_SANITIZE must be none, address or thread")
endif()

# Test code (the test programs' own sources, their precompiled headers and the static test helper
# packages that link GoogleTest) is not what the sanitizers are there to check: in the address tree
# it compiles at -O0 without instrumentation, and links the sanitizers' runtimes as before, so the
# packages under test (compiled as above) still run under AddressSanitizer and
# UndefinedBehaviorSanitizer. Instrumenting the test bodies (GoogleTest's expansions, fixtures)
# was 60 % of the tree's processor time: the same batch takes a third of the time without it. Under
# ThreadSanitizer every object of a program must be instrumented, so test code keeps it there and
# is only compiled at -O0. OSTREL_UNDER_SANITIZER tells test code that it runs under a sanitizer
# (__SANITIZE_ADDRESS__ is not defined in uninstrumented code).
function(ostrel_test_code target)
  if(OSTREL_SANITIZE STREQUAL "none" OR NOT CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    return()
  endif()
  get_target_property(opts ${target} COMPILE_OPTIONS)
  if(NOT opts)
    set(opts "")
  endif()
  if(OSTREL_SANITIZE STREQUAL "address")
    list(FILTER opts EXCLUDE REGEX "^(-f(no-)?sanitize|--param=asan)")
  endif()
  list(APPEND opts -O0)
  set_target_properties(${target} PROPERTIES COMPILE_OPTIONS "${opts}")
  target_compile_definitions(${target} PRIVATE OSTREL_UNDER_SANITIZER=1)
endfunction()

# The build's own host programs (the code generators run during the build) are not under test: in
# the sanitizer trees they compile at -O0 without instrumentation and link no sanitizer runtime.
function(ostrel_host_tool target)
  if(OSTREL_SANITIZE STREQUAL "none")
    return()
  endif()
  foreach(prop COMPILE_OPTIONS LINK_OPTIONS)
    get_target_property(opts ${target} ${prop})
    if(NOT opts)
      set(opts "")
    endif()
    list(FILTER opts EXCLUDE REGEX "^(-f(no-)?sanitize|--param=asan)")
    if(prop STREQUAL "COMPILE_OPTIONS")
      list(APPEND opts -O0)
    endif()
    set_target_properties(${target} PROPERTIES ${prop} "${opts}")
  endforeach()
endfunction()

# The test trees link with mold where it is installed (scripts/packages.txt): their three hundred
# links take 51 processor-seconds instead of 135 with GNU ld. Release programs keep the default
# linker.
if(NOT CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT CMAKE_LINKER_TYPE)
  find_program(OSTREL_MOLD mold)
  if(OSTREL_MOLD)
    add_link_options(-fuse-ld=mold)
  endif()
endif()

# Test programs carry full debug information and each links most of the tree; compressed debug
# sections keep a build tree's hundreds of executables a third of their size on disk (debuggers and
# the sanitizers' symbolizer read them as they are).
if(NOT CMAKE_BUILD_TYPE STREQUAL "Release")
  add_link_options(LINKER:--compress-debug-sections=zlib)
endif()

# Test trees link every package as a shared library: each package's code then sits once on disk
# instead of in each of the hundred-odd test programs that link it (a static test tree took about 19 GB,
# most of it those programs), and links are short. Packages that carry GoogleTest (the testing
# helpers) stay static, so that a test program holds a single copy of it. Release builds link the
# programs statically.
if(OSTREL_TESTS)
  set(OSTREL_SHARED_PACKAGES_DEFAULT ON)
else()
  set(OSTREL_SHARED_PACKAGES_DEFAULT OFF)
endif()
option(OSTREL_SHARED_PACKAGES "Build the packages as shared libraries" ${OSTREL_SHARED_PACKAGES_DEFAULT})

# Unity builds: a target's sources compiled in batches of OSTREL_UNITY_BATCH, one translation unit
# per batch, so that the headers and the inline and template code they share are compiled once per
# batch rather than once per source: a cold build/asan takes a sixth less processor time, a tree of
# the client library alone a third less. On in every tree (OSTREL_UNITY), so that what the tests run
# is what the programs ship; the generated clients and codecs (ostrel_package(UNITY ...),
# ostrel_unity(<target>)) are built so even without it. Sources of one target must not define the
# same internal names: a source that does is compiled alone (cmake/unity_alone.txt), and
# scripts/unity_check.py lists names that differ only in their parameters, which a batch would
# merge into one overload set without an error.
option(OSTREL_UNITY "Compile each target's sources in unity batches" ON)
set(OSTREL_UNITY_BATCH 8 CACHE STRING "Sources per unity batch")
# The operator's packages (ostrel_package) in batches of up to 32: most have fewer sources, and in the
# larger ones the headers they share are compiled once instead of once per eight (the REST client
# of pkg/restapi/kafkarestv3, five batches of eight: 50 processor-seconds in four of them against
# 27 in one; the resource model 109 against 82).
set(OSTREL_PACKAGE_BATCH 32 CACHE STRING "Sources per unity batch of an operator package")
set(CMAKE_UNITY_BUILD ${OSTREL_UNITY})
set(CMAKE_UNITY_BUILD_BATCH_SIZE ${OSTREL_UNITY_BATCH})
if(OSTREL_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # A batch includes its sources as headers: GCC then warns about types of one source's anonymous
  # namespace in another's records, which a source compiled alone never sees.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()
function(ostrel_unity target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${OSTREL_PACKAGE_BATCH})
endfunction()

# OSTREL_THREADED_TESTS: test programs that also carry the CTest label "threaded"; the
# ThreadSanitizer tree runs these and the client library's tests (label "client").
set(OSTREL_THREADED_TESTS "" CACHE STRING "Test programs labelled threaded")

# Warnings for our own code only (not for imported targets).
set(OSTREL_WARNINGS -Wall -Wextra)

if(OSTREL_TESTS)
  enable_testing()
  find_package(GTest 1.12 REQUIRED)
  include(GoogleTest)
endif()

# ostrel_target_name(<out-var>): the target name of the package in the current
# directory, its path with "/" and "-" turned into "_" (pkg/controller_pkg/labels
# -> pkg_controller_pkg_labels).
function(ostrel_target_name out)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "[/.-]" "_" name "${rel}")
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# ostrel_package(
#   [SOURCES a.cc ...]          library sources; none makes an INTERFACE library
#   [DEPS target ...]           packages and imported targets this one uses
#   [TESTS a_test.cc ...]       GoogleTest sources, built into <target>_test
#   [TEST_DEPS target ...]      extra libraries for the tests only
#   [TEST_LABELS label ...]     CTest labels (default: unit)
#   [TESTS_ALONE]               <target>_test never in a test bundle (ostrel_test ALONE)
# )
# One library per package directory; headers sit beside the sources and are
# included by their path from the repository root ("pkg/errors/errors.h").
function(ostrel_package)
  cmake_parse_arguments(P "UNITY;TESTS_ALONE" "" "SOURCES;DEPS;TESTS;TEST_DEPS;TEST_LABELS" ${ARGN})
  ostrel_target_name(name)
  if(P_SOURCES)
    set(type STATIC)
    if(OSTREL_SHARED_PACKAGES AND NOT "${P_DEPS}" MATCHES "GTest::")
      set(type SHARED)
    endif()
    add_library(${name} ${type} ${P_SOURCES})
    set_target_properties(${name} PROPERTIES UNITY_BUILD_BATCH_SIZE ${OSTREL_PACKAGE_BATCH})
    if(type STREQUAL "SHARED")
      set_property(GLOBAL APPEND PROPERTY OSTREL_SHARED_PACKAGE_LIST ${name})
    endif()
    if(type STREQUAL "STATIC" AND "${P_DEPS}" MATCHES "GTest::")
      ostrel_test_code(${name})
    endif()
    # No <name>_EXPORTS define: a package compiles the same either way (and ccache serves both).
    set_target_properties(${name} PROPERTIES DEFINE_SYMBOL "")
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${name} PUBLIC ${P_DEPS})
    target_compile_options(${name} PRIVATE ${OSTREL_WARNINGS})
    ostrel_package_pch(${name} ${type})
    if(P_UNITY)
      ostrel_unity(${name})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${name} INTERFACE ${P_DEPS})
  endif()
  if(P_TESTS AND OSTREL_TESTS)
    set(alone)
    if(P_TESTS_ALONE)
      set(alone ALONE)
    endif()
    ostrel_test(${name}_test SOURCES ${P_TESTS} DEPS ${name} ${P_TEST_DEPS} LABELS ${P_TEST_LABELS} ${alone})
  endif()
endfunction()

# Precompiled headers of the test trees. Each is built once by a carrier target with the options of
# the targets that reuse it; a source whose own definitions would make it unusable gets the headers
# parsed as usual (GCC checks, -Winvalid-pch says so).
#  - cmake/test_pch.h: the client library's test programs (the standard library, GoogleTest, JSON);
#  - cmake/operator_test_pch.h: the operator's test programs (that, and the tree's most included
#    headers), which cost 4-5 s of every test source's compile;
#  - cmake/package_pch.h: the package libraries of platform/ (the standard library and JSON);
#  - cmake/operator_package_pch.h: the operator's package libraries (that, and the headers of
#    operator_test_pch.h but GoogleTest's), which cost 2-3 s of every package source's compile.
# ostrel_test_pch(<target>): the test program reuses the test header that fits its directory.
function(ostrel_test_pch tname)
  if(CMAKE_CURRENT_SOURCE_DIR MATCHES "^${PROJECT_SOURCE_DIR}/(ravlin|ravlinpp)(/|$)" OR NOT TARGET platform_json)
    set(carrier ostrel_test_pch)
    set(header ${PROJECT_SOURCE_DIR}/cmake/test_pch.h)
  else()
    set(carrier ostrel_operator_test_pch)
    set(header ${PROJECT_SOURCE_DIR}/cmake/operator_test_pch.h)
  endif()
  if(NOT TARGET ${carrier})
    add_executable(${carrier} EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/cmake/test_pch_main.cc
                   ${PROJECT_SOURCE_DIR}/cmake/pch_carrier.c)
    ostrel_test_code(${carrier})
    target_link_libraries(${carrier} PRIVATE GTest::gmock)
    if(carrier STREQUAL "ostrel_operator_test_pch")
      target_link_libraries(${carrier} PRIVATE api_v1beta1 pkg_errors platform_json platform_kube)
    endif()
    target_include_directories(${carrier} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_compile_options(${carrier} PRIVATE ${OSTREL_WARNINGS})
    target_precompile_headers(${carrier} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${header}>"
                              "$<$<COMPILE_LANGUAGE:C>:<stddef.h$<ANGLE-R>>")
  endif()
  target_precompile_headers(${tname} REUSE_FROM ${carrier})
endfunction()

# ostrel_package_pch(<target>): a package library of a test tree reuses the package header that
# fits its directory.
function(ostrel_package_pch name type)
  if(NOT OSTREL_TESTS OR NOT type STREQUAL "SHARED")
    return()
  endif()
  if(CMAKE_CURRENT_SOURCE_DIR MATCHES "^${PROJECT_SOURCE_DIR}/(pkg|internal|webhooks|cmd|fuzz)/"
     AND TARGET api_v1beta1_headers)
    set(carrier ostrel_operator_package_pch)
    set(header ${PROJECT_SOURCE_DIR}/cmake/operator_package_pch.h)
  else()
    set(carrier ostrel_package_pch)
    set(header ${PROJECT_SOURCE_DIR}/cmake/package_pch.h)
  endif()
  if(NOT TARGET ${carrier})
    add_library(${carrier} SHARED EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/cmake/test_pch_main.cc
                ${PROJECT_SOURCE_DIR}/cmake/pch_carrier.c)
    set_target_properties(${carrier} PROPERTIES DEFINE_SYMBOL "")
    target_compile_options(${carrier} PRIVATE ${OSTREL_WARNINGS})
    if(carrier STREQUAL "ostrel_operator_package_pch")
      # Only the headers: the carrier is never linked, so the packages below the resource model
      # (pkg/errors, pkg/log) can use it without a cycle, once the model's headers are generated.
      target_include_directories(${carrier} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
      add_dependencies(${carrier} api_v1beta1_headers)
    endif()
    # C sources (the generated protobuf code) get a PCH of one small header: sharing the
    # carrier's needs one for each language.
    target_precompile_headers(${carrier} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${header}>"
                              "$<$<COMPILE_LANGUAGE:C>:<stddef.h$<ANGLE-R>>")
  endif()
  target_precompile_headers(${name} REUSE_FROM ${carrier})
endfunction()

# Test bundles: in the address tree the operator's test programs of one part of the tree (api/,
# cmd/, platform/, webhooks/, and each directory below internal/ and pkg/) with the same labels are
# built as one program, ostrel_tests_<part>_<labels>, and its sources in unity batches across the
# packages: the test headers' inline and template code (GoogleTest's, the resource model's, the
# JSON layer's) is then compiled once per batch instead of once per test program. Six one-source
# test programs of pkg/config took 70 processor-seconds apart and 23 in one batch; the whole address
# tree a fifth less. CTest still runs every test by its own name, one process each. A test program
# that needs options of its own (ALONE), has its own main (NO_MAIN) or a resource lock stays alone,
# as every test program of the thread tree does (scripts/build.sh names its programs).
# The address tree's build levers below are on by default there only.
if(OSTREL_SANITIZE STREQUAL "address")
  set(_OSTREL_ADDRESS_TREE ON)
else()
  set(_OSTREL_ADDRESS_TREE OFF)
endif()
option(OSTREL_TEST_BUNDLES "Build the operator's test programs in bundles" ${_OSTREL_ADDRESS_TREE})
# Sources per unity batch of a bundle: the 29 test sources of pkg/transformers' unit tests took 98
# processor-seconds in four batches and 49 in one (1.5 GB of compiler memory against 0.9-1.1).
set(OSTREL_TEST_BUNDLE_BATCH 32 CACHE STRING "Sources per unity batch of a test bundle")

# _ostrel_gtest_suites(<target> <labels> <resource lock>): the unit tests of a GoogleTest program in
# CTest, up to 32 tests a process: small suites together, a longer one in parts (cmake/GtestSuites.cmake
# lists them when CTest starts, as gtest_discover_tests's PRE_TEST mode does for one test each). A
# unit test takes milliseconds and a sanitized program's start 0.1-0.3 processor-seconds: pkg/config's
# 131 unit tests took 17 CPU-s in a process each and 1.8 in one. Every unit program passes whole in
# one process but for the suites of OSTREL_ALONE_SUITES.
set(_OSTREL_GTEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/GtestSuites.cmake)
# Suites that run in a process of their own: ConnectTo sets the HTTP client's
# OSTREL_TEST_CONNECT_TO, which a process reads at its first request; and the long suites that
# test/ctest-costs.txt names, so that they start first rather than in a process of small suites
# whose cost CTest does not know.
set(OSTREL_ALONE_SUITES ConnectTo)
if(EXISTS ${PROJECT_SOURCE_DIR}/test/ctest-costs.txt)
  file(STRINGS ${PROJECT_SOURCE_DIR}/test/ctest-costs.txt _costly REGEX "^[^# ]+:[^ ]+ ")
  foreach(_c IN LISTS _costly)
    string(REGEX REPLACE "^[^:]+:([^ #]+).*" "\\1" _c "${_c}")
    list(APPEND OSTREL_ALONE_SUITES ${_c})
  endforeach()
  list(REMOVE_DUPLICATES OSTREL_ALONE_SUITES)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${PROJECT_SOURCE_DIR}/test/ctest-costs.txt)
endif()
function(_ostrel_gtest_suites target labels lock)
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites")
  string(REPLACE ";" "," alone "${OSTREL_ALONE_SUITES}")
  string(CONCAT content
    "if(EXISTS \"$<TARGET_FILE:${target}>\")\n"
    "  if(NOT EXISTS \"${base}_tests.cmake\" OR\n"
    "     NOT \"${base}_tests.cmake\" IS_NEWER_THAN \"$<TARGET_FILE:${target}>\" OR\n"
    "     NOT \"${base}_tests.cmake\" IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\")\n"
    "    execute_process(COMMAND \"${CMAKE_COMMAND}\" \"-DTEST_EXECUTABLE=$<TARGET_FILE:${target}>\"\n"
    "      \"-DTARGET=${target}\" \"-DLABELS=${labels}\" \"-DWORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}\"\n"
    "      \"-DRESOURCE_LOCK=${lock}\" \"-DALONE_SUITES=${alone}\" \"-DCTEST_FILE=${base}_tests.cmake\"\n"
    "      -P \"${_OSTREL_GTEST_SUITES_SCRIPT}\" RESULT_VARIABLE rc)\n"
    "    if(NOT rc EQUAL 0)\n"
    "      message(FATAL_ERROR \"listing the test suites of ${target} failed\")\n"
    "    endif()\n"
    "  endif()\n"
    "  include(\"${base}_tests.cmake\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  file(GENERATE OUTPUT "${base}_include.cmake" CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_include.cmake")
endfunction()

# _ostrel_test_program(<name> SOURCES ... DEPS ... LABELS ... [RESOURCE_LOCK ...] [NO_MAIN]): the
# executable of a test program and its tests in CTest (a unit program's by suite).
function(_ostrel_test_program tname)
  cmake_parse_arguments(T "NO_MAIN" "" "SOURCES;DEPS;LABELS;RESOURCE_LOCK" ${ARGN})
  add_executable(${tname} ${T_SOURCES})
  ostrel_test_code(${tname})
  target_link_libraries(${tname} PRIVATE ${T_DEPS} GTest::gmock)
  ostrel_test_pch(${tname})
  if(NOT T_NO_MAIN)
    target_link_libraries(${tname} PRIVATE GTest::gtest_main)
  endif()
  target_include_directories(${tname} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_compile_options(${tname} PRIVATE ${OSTREL_WARNINGS})
  # CMake 3.25's test discovery passes the properties on through several list expansions, so a
  # list value does not survive ("LABELS unit;threaded" labelled the tests "unit" alone, and the
  # ThreadSanitizer tree, which runs the labels client and threaded, built its threaded programs
  # and ran none of their tests). A threaded program's tests carry that one label.
  set(labels ${T_LABELS})
  if(threaded IN_LIST T_LABELS)
    set(labels threaded)
  endif()
  # A threaded unit program's tests run as its suites too (the address tree runs the same
  # programs so); a threaded integration program's one test a process.
  if(labels STREQUAL "unit" OR labels STREQUAL "ravlin" OR (labels STREQUAL "threaded" AND unit IN_LIST T_LABELS))
    _ostrel_gtest_suites(${tname} "${labels}" "${T_RESOURCE_LOCK}")
  elseif(T_RESOURCE_LOCK)
    gtest_discover_tests(${tname} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS "${labels}" RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  else()
    gtest_discover_tests(${tname} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS "${labels}")
  endif()
endfunction()

# _ostrel_imported_global(<target> ...): the imported targets among these and what they link, made
# visible in every directory (from the one that imported them).
function(_ostrel_imported_global)
  foreach(t IN LISTS ARGN)
    if(NOT TARGET ${t})
      continue()
    endif()
    get_target_property(imported ${t} IMPORTED)
    get_target_property(global ${t} IMPORTED_GLOBAL)
    if(imported AND NOT global)
      set_target_properties(${t} PROPERTIES IMPORTED_GLOBAL TRUE)
      get_target_property(links ${t} INTERFACE_LINK_LIBRARIES)
      if(links)
        _ostrel_imported_global(${links})
      endif()
    endif()
  endforeach()
endfunction()

# ostrel_test(<name> SOURCES ... DEPS ... [LABELS ...] [RESOURCE_LOCK name ...] [NO_MAIN] [ALONE])
# RESOURCE_LOCK: CTest runs none of the program's tests beside another test holding that lock.
# ALONE: never in a bundle (the caller sets options of the target <name> itself).
function(ostrel_test tname)
  cmake_parse_arguments(T "NO_MAIN;ALONE" "" "SOURCES;DEPS;LABELS;RESOURCE_LOCK" ${ARGN})
  if(NOT OSTREL_TESTS)
    return()
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(tname IN_LIST OSTREL_THREADED_TESTS)
    list(APPEND T_LABELS threaded)
  endif()
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(OSTREL_TEST_BUNDLES AND NOT T_NO_MAIN AND NOT T_ALONE AND NOT T_RESOURCE_LOCK
     AND rel MATCHES "^((api|cmd|platform|webhooks)|(internal|pkg)/[^/]+)(/|$)")
    set(part ${CMAKE_MATCH_1})
    list(SORT T_LABELS)
    string(REGEX REPLACE "[/;.-]" "_" bundle "ostrel_tests_${part}_${T_LABELS}")
    set(sources)
    foreach(s IN LISTS T_SOURCES)
      get_filename_component(s ${s} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      list(APPEND sources ${s})
    endforeach()
    # The bundle's program is defined at the top: the imported targets it links must be seen there.
    _ostrel_imported_global(${T_DEPS})
    set_property(GLOBAL APPEND PROPERTY OSTREL_TEST_BUNDLE_LIST ${bundle})
    set_property(GLOBAL APPEND PROPERTY ${bundle}_SOURCES ${sources})
    set_property(GLOBAL APPEND PROPERTY ${bundle}_DEPS ${T_DEPS})
    set_property(GLOBAL PROPERTY ${bundle}_LABELS ${T_LABELS})
    set_property(GLOBAL PROPERTY OSTREL_TEST_BUNDLE_OF_${tname} ${bundle})
    return()
  endif()
  set(no_main)
  if(T_NO_MAIN)
    set(no_main NO_MAIN)
  endif()
  _ostrel_test_program(${tname} SOURCES ${T_SOURCES} DEPS ${T_DEPS} LABELS ${T_LABELS}
                       RESOURCE_LOCK ${T_RESOURCE_LOCK} ${no_main})
endfunction()

# ostrel_test_definitions(<name> NAME=VALUE ...): compile definitions of a test program's sources,
# in its bundle if it has one (their names then must not clash with another member's). Nothing
# without tests.
function(ostrel_test_definitions tname)
  get_property(bundle GLOBAL PROPERTY OSTREL_TEST_BUNDLE_OF_${tname})
  if(bundle)
    set_property(GLOBAL APPEND PROPERTY ${bundle}_DEFINITIONS ${ARGN})
  elseif(TARGET ${tname})
    target_compile_definitions(${tname} PRIVATE ${ARGN})
  endif()
endfunction()

# ostrel_test_bundles(): the bundles' programs, once every package directory has been read
# (CMakeLists.txt at the top).
function(ostrel_test_bundles)
  get_property(bundles GLOBAL PROPERTY OSTREL_TEST_BUNDLE_LIST)
  list(REMOVE_DUPLICATES bundles)
  foreach(b IN LISTS bundles)
    get_property(sources GLOBAL PROPERTY ${b}_SOURCES)
    get_property(deps GLOBAL PROPERTY ${b}_DEPS)
    get_property(labels GLOBAL PROPERTY ${b}_LABELS)
    get_property(defs GLOBAL PROPERTY ${b}_DEFINITIONS)
    list(REMOVE_DUPLICATES sources)
    list(REMOVE_DUPLICATES deps)
    list(REMOVE_DUPLICATES defs)
    set(names)
    foreach(d IN LISTS defs)
      string(REGEX REPLACE "=.*" "" n "${d}")
      if(n IN_LIST names)
        message(FATAL_ERROR "test bundle ${b}: ${n} defined twice (${defs}); make one of its programs ALONE")
      endif()
      list(APPEND names ${n})
    endforeach()
    _ostrel_test_program(${b} SOURCES ${sources} DEPS ${deps} LABELS ${labels})
    target_compile_definitions(${b} PRIVATE ${defs})
    set_target_properties(${b} PROPERTIES UNITY_BUILD_BATCH_SIZE ${OSTREL_TEST_BUNDLE_BATCH})
  endforeach()
endfunction()

# Package groups: in the address tree the shared packages of one top directory (api, cmd, internal,
# pkg, platform, webhooks) and one height in the package graph (1 for a package that links no other,
# else one more than the highest it links) compile into one library, ostrel_packages_<top>_<height>_<n>,
# in unity batches across the packages; each package stays a target of its own, an empty library that
# links its group. Packages of one height never link one another, so no group links a package of its
# own, nor a group that links it back; and no package's static initialisers can wait for another's
# of the same group. The headers' inline and template code (the resource model's, the JSON layer's,
# the standard library's) is then compiled once per batch: seven configuration builders of
# pkg/config took 37 processor-seconds as seven libraries and 11 as one batch. A package joins its
# group only if it compiles as ostrel_package left it (its own sources, no generated ones, no
# settings added to its target afterwards: cmd/manager's include directory, platform/meter's
# generated code); one that is alone at its height stays as it is.
option(OSTREL_PACKAGE_GROUPS "Compile the shared packages in groups by height" ${_OSTREL_ADDRESS_TREE})
# A group's library is defined at the top: the imported targets its packages link must be seen there.
if(OSTREL_PACKAGE_GROUPS)
  set(CMAKE_FIND_PACKAGE_TARGETS_GLOBAL ON)
endif()

# _ostrel_package_links(<out> <target>): the shared packages <target> links, through the interface
# packages it links.
function(_ostrel_package_links out target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
  else()
    get_target_property(links ${target} LINK_LIBRARIES)
  endif()
  set(found)
  foreach(l IN LISTS links)
    if(NOT TARGET ${l})
      continue()
    endif()
    get_property(shared GLOBAL PROPERTY _OSTREL_SHARED_${l})
    get_target_property(ltype ${l} TYPE)
    if(shared)
      list(APPEND found ${l})
    elseif(ltype STREQUAL "INTERFACE_LIBRARY")
      _ostrel_package_links(more ${l})
      list(APPEND found ${more})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES found)
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# _ostrel_package_height(<out> <package>): 1 for a package that links no other shared package, else
# one more than the highest it links.
function(_ostrel_package_height out name)
  get_property(h GLOBAL PROPERTY _OSTREL_HEIGHT_${name})
  if(NOT h)
    _ostrel_package_links(links ${name})
    set(h 1)
    foreach(l IN LISTS links)
      _ostrel_package_height(lh ${l})
      if(lh GREATER_EQUAL h)
        math(EXPR h "${lh} + 1")
      endif()
    endforeach()
    set_property(GLOBAL PROPERTY _OSTREL_HEIGHT_${name} ${h})
  endif()
  set(${out} ${h} PARENT_SCOPE)
endfunction()

# What a package's sources compile and link with, beyond its sources: its group's library takes them.
set(_OSTREL_PACKAGE_SETTINGS COMPILE_OPTIONS INCLUDE_DIRECTORIES PRECOMPILE_HEADERS PRECOMPILE_HEADERS_REUSE_FROM
    COMPILE_FEATURES UNITY_BUILD LINK_OPTIONS)
# _ostrel_package_settings(<out> <package>): those settings of <package>, as one string.
function(_ostrel_package_settings out name)
  set(s)
  foreach(prop IN LISTS _OSTREL_PACKAGE_SETTINGS)
    get_target_property(v ${name} ${prop})
    string(APPEND s "${prop}=${v}|")
  endforeach()
  set(${out} "${s}" PARENT_SCOPE)
endfunction()

# ostrel_package_groups(): the groups, once every package directory has been read (CMakeLists.txt at
# the top).
function(ostrel_package_groups)
  if(NOT OSTREL_PACKAGE_GROUPS OR NOT OSTREL_SHARED_PACKAGES)
    return()
  endif()
  get_property(packages GLOBAL PROPERTY OSTREL_SHARED_PACKAGE_LIST)
  foreach(p IN LISTS packages)
    set_property(GLOBAL PROPERTY _OSTREL_SHARED_${p} ON)
  endforeach()
  set(groups)
  foreach(p IN LISTS packages)
    get_target_property(dir ${p} SOURCE_DIR)
    get_target_property(sources ${p} SOURCES)
    set(abs)
    set(plain TRUE)
    foreach(s IN LISTS sources)
      if(NOT IS_ABSOLUTE "${s}")
        set(s ${dir}/${s})
      endif()
      get_source_file_property(generated ${s} DIRECTORY ${dir} GENERATED)
      if(generated OR NOT EXISTS ${s} OR NOT s MATCHES "\\.cc$")
        set(plain FALSE)
      endif()
      list(APPEND abs ${s})
    endforeach()
    get_target_property(includes ${p} INCLUDE_DIRECTORIES)
    get_target_property(definitions ${p} COMPILE_DEFINITIONS)
    # Imported targets a directory found for itself are not seen here.
    get_target_property(links ${p} LINK_LIBRARIES)
    foreach(l IN LISTS links)
      if(l MATCHES "::" AND NOT TARGET ${l})
        set(plain FALSE)
      endif()
    endforeach()
    if(NOT plain OR definitions OR NOT "${includes}" STREQUAL "${PROJECT_SOURCE_DIR};${PROJECT_BINARY_DIR}")
      continue()
    endif()
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
    string(REGEX REPLACE "/.*" "" top "${rel}")
    _ostrel_package_height(h ${p})
    # A group holds packages whose sources compile alike.
    _ostrel_package_settings(settings ${p})
    string(MD5 key "${settings}")
    set(g ostrel_packages_${top}_${h}_${key})
    if(NOT g IN_LIST groups)
      list(APPEND groups ${g})
      set_property(GLOBAL PROPERTY ${g}_SETTINGS_FROM ${p})
    endif()
    set_property(GLOBAL APPEND PROPERTY ${g}_MEMBERS ${p})
    set_property(GLOBAL APPEND PROPERTY ${g}_SOURCES ${abs})
  endforeach()
  set(n 0)
  foreach(g IN LISTS groups)
    get_property(members GLOBAL PROPERTY ${g}_MEMBERS)
    list(LENGTH members count)
    if(count LESS 2)
      continue()
    endif()
    get_property(sources GLOBAL PROPERTY ${g}_SOURCES)
    get_property(from GLOBAL PROPERTY ${g}_SETTINGS_FROM)
    string(REGEX REPLACE "_[0-9a-f]+$" "" name ${g})
    math(EXPR n "${n} + 1")
    set(name ${name}_${n})
    add_library(${name} SHARED ${sources})
    foreach(prop IN LISTS _OSTREL_PACKAGE_SETTINGS)
      get_target_property(v ${from} ${prop})
      if(v)
        set_property(TARGET ${name} PROPERTY ${prop} "${v}")
      endif()
    endforeach()
    set_target_properties(${name} PROPERTIES UNITY_BUILD_BATCH_SIZE ${OSTREL_PACKAGE_BATCH} DEFINE_SYMBOL "")
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    foreach(m IN LISTS members)
      get_target_property(links ${m} LINK_LIBRARIES)
      if(links)
        target_link_libraries(${name} PUBLIC ${links})
      endif()
      # The package itself keeps one empty C source, so that it stays a library of its own.
      set_property(TARGET ${m} PROPERTY SOURCES ${PROJECT_SOURCE_DIR}/cmake/package_stub.c)
      target_link_libraries(${m} PUBLIC ${name})
    endforeach()
  endforeach()
endfunction()

# ostrel_program(<name> SOURCES ... DEPS ...): a program under cmd/.
function(ostrel_program pname)
  cmake_parse_arguments(X "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${pname} ${X_SOURCES})
  target_link_libraries(${pname} PRIVATE ${X_DEPS})
  target_include_directories(${pname} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_compile_options(${pname} PRIVATE ${OSTREL_WARNINGS})
endfunction()

# ostrel_benchmark(<name> SOURCES ... DEPS ...): a Google Benchmark program,
# built only with -DOSTREL_BENCHMARKS=ON.
function(ostrel_benchmark bname)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT OSTREL_BENCHMARKS)
    return()
  endif()
  find_package(benchmark 1.7 REQUIRED)
  add_executable(${bname} ${B_SOURCES})
  target_link_libraries(${bname} PRIVATE ${B_DEPS} benchmark::benchmark_main)
  target_include_directories(${bname} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_compile_options(${bname} PRIVATE ${OSTREL_WARNINGS})
endfunction()
