# Shared build rules: warnings, sanitizers, ccache, and the helpers every subsystem uses to declare
# its libraries, tests, benchmarks and fuzz targets.

find_program(KQ_CCACHE ccache)
if(KQ_CCACHE)
  # Precompiled headers need these sloppiness flags to be cacheable.
  # Paths relative to the checkout, so another clone of the tree reuses the cache.
  set(_kq_launcher ${CMAKE_COMMAND} -E env
      "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
      "CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}" "CCACHE_NOHASHDIR=1" ${KQ_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${_kq_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_kq_launcher})
endif()

add_compile_options(-Wall -Wextra)
if(KQ_WERROR)
  add_compile_options(-Werror)
endif()
if(KQ_FUZZ)
  # Coverage for the libFuzzer targets; the fuzz build makes nothing else.
  # clang 14's function sanitizer cannot lay out coroutine frames ("Cannot represent a difference
  # across sections"), so that one check is left out of the fuzz build.
  # Undefined behaviour ends the run, so a fuzz run that meets it fails instead of printing and going on.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(KQ_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  # With the sanitizers' instrumentation, g++ 12's optimiser reports std::function members inside
  # std::regex as maybe uninitialized; ASan and UBSan check the real thing at run time.
  add_compile_options(-Wno-maybe-uninitialized)
  # Line tables are all a sanitizer report needs; full debug info made every test binary several
  # hundred megabytes.
  add_compile_options(-g1)
  add_link_options(-fsanitize=address,undefined)
endif()
# Qt: no implicit conversions from const char* or to ASCII; keep QString use explicit at boundaries.
add_compile_definitions(QT_NO_KEYWORDS QT_NO_CAST_FROM_ASCII QT_NO_CAST_TO_ASCII QT_NO_URL_CAST_FROM_STRING)

set_property(GLOBAL PROPERTY KQ_APP_LIBS "")

set(KQ_PCH_HEADERS
  <string> <string_view> <vector> <map> <memory> <functional> <optional> <chrono>
  <QtCore/QObject> <QtCore/QString> <QtCore/QByteArray> <nlohmann/json.hpp>)

# One precompiled header per kind of target (logic, ui, tests), built once by a carrier library
# and reused by every target of that kind: a header per target cost ~200 MB each with the
# sanitizers and debug info, which outgrew the disk of a fresh build machine.
function(kq_use_pch target kind)
  set(carrier kq_pch_${kind})
  if(NOT TARGET ${carrier})
    set(src ${PROJECT_BINARY_DIR}/pch/${kind}.cpp)
    if(NOT EXISTS ${src})
      file(WRITE ${src} "")
    endif()
    add_library(${carrier} STATIC ${src})
    target_link_libraries(${carrier} PRIVATE Qt6::Core nlohmann_json::nlohmann_json)
    set(headers ${KQ_PCH_HEADERS})
    if(kind STREQUAL "ui")
      target_link_libraries(${carrier} PRIVATE Qt6::Widgets)
      list(APPEND headers <QtWidgets/QWidget>)
    elseif(kind STREQUAL "tests")
      target_link_libraries(${carrier} PRIVATE GTest::gtest)
      list(APPEND headers <gtest/gtest.h>)
    endif()
    target_precompile_headers(${carrier} PRIVATE ${headers})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${carrier})
endfunction()

# kq_logic_library(<name> SOURCES ... [DEPS ...])
# A library of the application without widgets. It becomes part of deliverable "app".
function(kq_logic_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  kq_use_pch(${name} logic)
  set_property(TARGET ${name} PROPERTY KQ_KIND logic)
  set_property(GLOBAL APPEND PROPERTY KQ_APP_LIBS ${name})
endfunction()

# kq_ui_library(<name> SOURCES ... [DEPS ...]): widgets of a subsystem (its ui/ folder).
function(kq_ui_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS} Qt6::Widgets)
  kq_use_pch(${name} ui)
  set_property(TARGET ${name} PROPERTY KQ_KIND ui)
  set_property(GLOBAL APPEND PROPERTY KQ_APP_LIBS ${name})
endfunction()

# kq_tests(<name> SOURCES ... [DEPS ...] [GUI] [RESOURCE_LOCK <lock>]): one GoogleTest executable
# "<name>_tests" registered with CTest. GUI tests get a QApplication (offscreen), others a
# QCoreApplication. With a lock, none of its cases runs beside another test that holds the same one.
function(kq_tests name)
  if(NOT KQ_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "GUI" "RESOURCE_LOCK" "SOURCES;DEPS" ${ARGN})
  set(lock)
  if(A_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK ${A_RESOURCE_LOCK})
  endif()
  set(exe ${name}_tests)
  add_executable(${exe} ${A_SOURCES})
  if(A_GUI)
    target_link_libraries(${exe} PRIVATE ${A_DEPS} kq_test_main_gui)
  else()
    target_link_libraries(${exe} PRIVATE ${A_DEPS} kq_test_main)
  endif()
  kq_use_pch(${exe} tests)
  gtest_discover_tests(${exe}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    # One variable only: a list here would be split into separate properties. The sanitizer
    # options come from scripts/run-tests.
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" ${lock})
endfunction()

# kq_benchmark(<name> SOURCES ... [DEPS ...]): a Google Benchmark executable "bench_<name>" in
# tools/bench, built by default and never run as a test.
function(kq_benchmark name)
  if(NOT KQ_BENCHMARKS OR KQ_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench_${name} ${A_SOURCES})
  target_link_libraries(bench_${name} PRIVATE ${A_DEPS} benchmark::benchmark)
  set_property(GLOBAL APPEND PROPERTY KQ_BENCHMARKS bench_${name})
endfunction()

# kq_fuzzer(<name> SOURCES ... [DEPS ...]): a libFuzzer target "fuzz_<name>" (clang, KQ_FUZZ=ON).
# Its seed corpus lives in a folder "fuzz_<name>_corpus" beside the source.
function(kq_fuzzer name)
  if(NOT KQ_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(fuzz_${name} ${A_SOURCES})
  target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_${name} PRIVATE ${A_DEPS})
  set_property(GLOBAL APPEND PROPERTY KQ_FUZZERS fuzz_${name})
  set_property(GLOBAL APPEND PROPERTY KQ_FUZZ_CORPORA "fuzz_${name}=${CMAKE_CURRENT_SOURCE_DIR}/fuzz_${name}_corpus")
endfunction()

# Tests over the stand-in core and the scripted fake cores: where their binaries lie, and the
# cores they need built first.
function(kq_uses_cores target)
  if(TARGET ${target})
    target_compile_definitions(${target} PRIVATE
      KQ_BUILD_BIN_DIR="${PROJECT_BINARY_DIR}/bin" KQ_FAKE_CORES_DIR="${PROJECT_BINARY_DIR}/client/core/fake_cores")
    if(ARGN)
      add_dependencies(${target} ${ARGN})
    endif()
  endif()
endfunction()
