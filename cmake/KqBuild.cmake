# Shared build rules: warnings, sanitizers, ccache, and the helpers every subsystem uses to declare
# its libraries, tests, benchmarks and fuzz targets.

include(${CMAKE_CURRENT_LIST_DIR}/KqCompilerCache.cmake)

# mold links a sanitized test executable in a tenth of the time of ld.bfd; linking is most of what
# a build with a filled compiler cache spends.
find_program(KQ_MOLD mold)
# The sanitizers' record of every checked site holds pointers, so a sanitized shared library carries
# a relocation for each: a third of libkq_app_shared.so (236 MB), read and applied by every test
# program at its start. Packed relative relocations take a few megabytes instead. mold 1.10 writes
# them without the version mark glibc's loader requires, so in the sanitized build the shared
# libraries link with ld.bfd where it and the loader support them (+15 CPU-s for each application
# library).
set(_kq_shared_bfd OFF)
if(KQ_SANITIZE AND NOT WIN32)
  include(CheckCXXSourceRuns)
  set(CMAKE_REQUIRED_LINK_OPTIONS -fuse-ld=bfd -Wl,-z,pack-relative-relocs)
  check_cxx_source_runs("const char* const p[] = {\"a\"}; int main() { return p[0][0] == 'a' ? 0 : 1; }"
                        KQ_PACKED_RELOCATIONS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(KQ_PACKED_RELOCATIONS)
    set(_kq_shared_bfd ON)
    add_link_options("$<$<NOT:$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>>:-Wl,-z,pack-relative-relocs>")
  endif()
endif()
# mold forks and leaves its work to a child nobody waits for, whose CPU time no measure of the build
# would count: it runs in the process the build waits for.
if(KQ_MOLD AND NOT WIN32)
  if(_kq_shared_bfd)
    set(_kq_mold "$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>")
    add_link_options("$<IF:${_kq_mold},-fuse-ld=mold,-fuse-ld=bfd>" "$<${_kq_mold}:-Wl,--no-fork>")
  else()
    add_link_options(-fuse-ld=mold -Wl,--no-fork)
  endif()
endif()

# Thin archives: a static library names its objects instead of holding a second copy of them
# (nearly two gigabytes of a sanitized test build). Nothing installs or ships an archive.
if(NOT WIN32)
  foreach(lang C CXX)
    set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
    set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
  endforeach()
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
  # -O1, as libFuzzer's own guide builds its targets: the instrumented code stays optimised and
  # compiles in less time than at -O2.
  add_compile_options(-O1)
  # Line tables are all a fuzzer's crash report needs.
  add_compile_options(-gline-tables-only)
  add_link_options(-fsanitize=address,undefined)
elseif(KQ_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  # -O1: still an optimised build, so a fault that shows only with optimisation fails the tests
  # (a QProcess freed inside its own failure signal, a mended crash that once showed only in an
  # optimised build, crashes its test at -O1 as at -O2), and the instrumented code compiles in about
  # two thirds of the CPU time -O2 takes (README).
  add_compile_options(-O1)
  # With the sanitizers' instrumentation, g++ 12's optimiser reports std::function members inside
  # std::regex as maybe uninitialized; ASan and UBSan check the real thing at run time.
  add_compile_options(-Wno-maybe-uninitialized)
  # Line tables are all a sanitizer report needs; full debug info made every test binary several
  # hundred megabytes.
  add_compile_options(-g1)
  add_link_options(-fsanitize=address,undefined)
  # Compressed debug sections, in objects and in what links them: a fifth less disk for both, no
  # measurable compile time, and the sanitizers' symbolizers read them.
  add_compile_options(-gz)
  add_link_options(-Wl,--compress-debug-sections=zlib)
endif()
# Qt: no implicit conversions from const char* or to ASCII; keep QString use explicit at boundaries.
add_compile_definitions(QT_NO_KEYWORDS QT_NO_CAST_FROM_ASCII QT_NO_CAST_TO_ASCII QT_NO_URL_CAST_FROM_STRING)

set_property(GLOBAL PROPERTY KQ_APP_LIBS "")

# The tests' own sources compile at -O1 in about 60% of the time they take at -O2, and in the
# sanitized build at -O0 in about 40% of -O1's, whatever the optimisation of the code they test
# (README, figures). A program whose test code itself does heavy work (builds large inputs) keeps
# the build's optimisation: kq_tests(... OPTIMIZED).
# At -O0 every check UBSan places keeps its static record, and AddressSanitizer gives each record
# the redzone and descriptor of a global of its own: a test batch's object grew by 40% and the test
# build folder past 8 GB. The test code's own globals go without redzones; those of the code under
# test keep them (a batch: 51.8 MB at -O1, 72.8 at -O0, 47.3 at -O0 without).
if(KQ_SANITIZE)
  set(KQ_TEST_CODE_OPTIONS -O0 "SHELL:--param asan-globals=0")
else()
  set(KQ_TEST_CODE_OPTIONS -O1)
endif()

set(KQ_PCH_HEADERS
  <string> <string_view> <vector> <map> <memory> <functional> <optional> <chrono>
  <QtCore/QObject> <QtCore/QString> <QtCore/QByteArray> <nlohmann/json.hpp>)

# One precompiled header per kind of target (logic, ui, tests, optimised tests), built once by a
# carrier library and reused by every target of that kind: a header per target cost ~200 MB each
# with the sanitizers and debug info, which outgrew the disk of a fresh build machine.
function(kq_use_pch target kind)
  # clang's precompiled header names the build folder it was made in, so in every new clone each
  # object using it missed the compiler cache: the fuzz build, which compiles few objects, includes
  # the same headers first without precompiling them.
  if(KQ_FUZZ)
    foreach(header IN LISTS KQ_PCH_HEADERS)
      string(REGEX REPLACE "^<(.*)>$" "\\1" header "${header}")
      target_compile_options(${target} PRIVATE "SHELL:-include ${header}")
    endforeach()
    target_link_libraries(${target} PRIVATE Qt6::Core nlohmann_json::nlohmann_json)
    if(kind STREQUAL "ui")
      target_compile_options(${target} PRIVATE "SHELL:-include QtWidgets/QWidget")
    endif()
    return()
  endif()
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
    elseif(kind MATCHES "^tests")
      target_link_libraries(${carrier} PRIVATE GTest::gtest)
      if(kind STREQUAL "tests")
        target_compile_options(${carrier} PRIVATE ${KQ_TEST_CODE_OPTIONS})
      endif()
      # Found through the checkout's include path, which the compiler cache takes relative.
      target_include_directories(${carrier} PRIVATE ${PROJECT_SOURCE_DIR})
      list(APPEND headers <gtest/gtest.h> [["tools/test_support/build_paths.h"]])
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

# Test code (test programs, their children and helper libraries) names paths of this build folder
# and checkout in its compile definitions. Those differ in every clone of the tree, so each object
# naming one would miss the compiler cache there. At the end of the configure they move to the file
# "kq_build_paths" at the top of the build folder, which tools/test_support/build_paths.h reads when
# the program runs; the definition keeps its name and names only its key.
function(kq_test_code target)
  set_property(TARGET ${target} PROPERTY KQ_TEST_CODE ON)
endfunction()
function(_kq_targets_below dir out)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _kq_targets_below(${sub} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()
function(_kq_move_build_paths)
  _kq_targets_below(${PROJECT_SOURCE_DIR} targets)
  set(header ${PROJECT_SOURCE_DIR}/tools/test_support/build_paths.h)
  set(lines "")
  foreach(target IN LISTS targets)
    get_property(test_code TARGET ${target} PROPERTY KQ_TEST_CODE)
    if(NOT test_code)
      continue()
    endif()
    get_property(defs TARGET ${target} PROPERTY COMPILE_DEFINITIONS)
    set(kept "")
    set(moved_lines "")
    set(moved OFF)
    foreach(def IN LISTS defs)
      if(def MATCHES "^([A-Za-z_][A-Za-z0-9_]*)=\"(.*)\"$")
        set(name ${CMAKE_MATCH_1})
        set(value "${CMAKE_MATCH_2}")
        string(FIND "${value}" "${PROJECT_SOURCE_DIR}/" in_tree)
        string(FIND "${value}" "${PROJECT_BINARY_DIR}/" in_build)
        string(FIND "${value}" "$<TARGET_FILE" built)
        if(in_tree GREATER -1 OR in_build GREATER -1 OR built GREATER -1)
          list(APPEND kept "${name}=::kq::test::buildPath(\"${target}/${name}\")")
          string(APPEND moved_lines "${target}/${name}=${value}\n")
          set(moved ON)
          continue()
        endif()
      endif()
      list(APPEND kept "${def}")
    endforeach()
    # The tests' precompiled header holds the lookup; another one must stay the first include, so
    # its targets keep their paths.
    get_property(pch TARGET ${target} PROPERTY PRECOMPILE_HEADERS_REUSE_FROM)
    if(NOT moved OR (pch AND NOT pch STREQUAL "kq_pch_tests"))
      continue()
    endif()
    set_property(TARGET ${target} PROPERTY COMPILE_DEFINITIONS "${kept}")
    string(APPEND lines "${moved_lines}")
    if(pch)
      continue()
    endif()
    get_property(sources TARGET ${target} PROPERTY SOURCES)
    get_property(dir TARGET ${target} PROPERTY SOURCE_DIR)
    foreach(src IN LISTS sources)
      if(src MATCHES "\\$<" OR NOT src MATCHES "\\.(cpp|cc)$")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir})
      set_property(SOURCE ${src} TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS -include ${header})
    endforeach()
  endforeach()
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/kq_build_paths CONTENT "${lines}")
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _kq_move_build_paths)

# Test programs take the application's objects from one shared library (client/CMakeLists.txt),
# listed before everything else on their link line: the linker then finds every application symbol
# there and pulls nothing out of the static libraries a test names for its include paths and
# dependencies. Each test executable links only its own objects, instead of a copy of the whole
# application per executable.
option(KQ_SHARED_TESTS "Link the test programs against one shared library of the application" ON)
# kq_add_library_objects(<shared library> <static libraries ...>): every object of the libraries,
# linked whole into the shared library, with their own dependencies linked as usual.
function(kq_add_library_objects name)
  foreach(lib IN LISTS ARGN)
    target_sources(${name} PRIVATE $<TARGET_OBJECTS:${lib}>)
    target_link_libraries(${name} PRIVATE $<GENEX_EVAL:$<TARGET_PROPERTY:${lib},INTERFACE_LINK_LIBRARIES>>)
    # Those dependencies name the libraries' archives, which the expression does not order before
    # this link: a rebuilt archive would otherwise be missing while it is linked.
    add_dependencies(${name} ${lib})
  endforeach()
endfunction()
function(kq_link_app_objects target)
  kq_test_code(${target})
  if(KQ_SHARED_TESTS)
    target_link_libraries(${target} PRIVATE kq_app_shared)
  endif()
  _kq_fixed_address(${target})
endfunction()
# A test program is linked at a fixed address: position independent, it carried a relocation for
# each pointer in its data (the sanitizers' record of every checked site), about a quarter of its
# size, and its loader applied them all at every start.
function(_kq_fixed_address target)
  get_property(type TARGET ${target} PROPERTY TYPE)
  if(type STREQUAL "EXECUTABLE" AND NOT WIN32)
    target_link_options(${target} PRIVATE -no-pie)
  endif()
endfunction()

# kq_test_child(<name> <sources ...>): a program a test starts, most often a crash test's child,
# started once or twice for each kill point. A start of a sanitized program over kq_app_shared
# costs about 0.8 CPU-s (its loader relocating the library's data, the sanitizers registering all
# its globals), so the children are one program, "kq_test_children", of only the objects they use,
# taken from the static libraries they link: 0.2 CPU-s a start. Each child is started as
# "bin/<name>", a link to that program, which runs the child's main by the name it was started
# under. One program and not one per child: the children use mostly the same objects, and linked
# alone each was up to 150 MB (1.3 GB for twenty, against 286 MB for the one program).
#
# <name> is an object library: link and define for it as for a program; a test finds the child as
# "$<TARGET_FILE_DIR:kq_test_children>/<name>" and depends on kq_test_children.
function(kq_test_child name)
  add_library(${name} OBJECT ${ARGN})
  kq_test_code(${name})
  # Its main becomes one entry of the combined program's.
  target_compile_definitions(${name} PRIVATE main=kq_test_child_${name})
  set_property(GLOBAL APPEND PROPERTY KQ_TEST_CHILDREN ${name})
endfunction()
function(_kq_test_children)
  get_property(children GLOBAL PROPERTY KQ_TEST_CHILDREN)
  if(NOT children)
    return()
  endif()
  set(entry ${PROJECT_BINARY_DIR}/kq_test_children_main.cpp)
  add_executable(kq_test_children ${entry})
  target_link_libraries(kq_test_children PRIVATE ${children})
  _kq_fixed_address(kq_test_children)
  set(declarations "")
  set(entries "")
  foreach(child IN LISTS children)
    string(APPEND declarations "int kq_test_child_${child}(int argc, char** argv);\n")
    string(APPEND entries "      {\"${child}\", kq_test_child_${child}},\n")
    add_custom_command(TARGET kq_test_children POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E create_symlink kq_test_children ${child}
      WORKING_DIRECTORY $<TARGET_FILE_DIR:kq_test_children> VERBATIM)
  endforeach()
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/kq_test_children_main.cpp CONTENT
"// The test children in one program (cmake/KqBuild.cmake, kq_test_child): each runs when the
// program is started under its name.
#include <cstring>
#include <iostream>
#include <string_view>

${declarations}
int main(int argc, char** argv) {
  const char* slash = std::strrchr(argv[0], '/');
  const std::string_view name = slash ? slash + 1 : argv[0];
  struct Entry {
    std::string_view name;
    int (*run)(int, char**);
  };
  static constexpr Entry entries[] = {
${entries}  };
  for (const Entry& entry : entries) {
    if (entry.name == name) return entry.run(argc, argv);
  }
  std::cerr << \"kq_test_children: started as \\\"\" << name << \"\\\", which names none of its programs\\n\";
  return 64;
}
")
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _kq_test_children)

# kq_tests(<name> SOURCES ... [DEPS ...] [GUI] [OPTIMIZED] [RESOURCE_LOCK <lock>] [SHARDS <n>]): one
# GoogleTest executable "<name>_tests" registered with CTest. GUI tests get a QApplication
# (offscreen), others a QCoreApplication. OPTIMIZED compiles the test code as the code it tests, not
# with KQ_TEST_CODE_OPTIONS. With a lock, none of its cases runs beside another test that holds the
# same one.
#
# Starting a sanitized test program costs about half a CPU-second before its first case runs (the
# loader relocating the application library's data, the sanitizers registering its globals), so an
# executable runs in shards of about thirty cases each ("<name>_tests/<k>"), not once per case;
# the process tests, which run one after another, set the test run's wall time, not these.
# SHARDS sets the count instead: 1 for a program whose whole run takes a few CPU-seconds, which
# gains nothing from running beside itself and pays a start per shard (measured with
# tools/ci/test_cpu.py). Long programs keep their shards: they bound a parallel run's wall time.
# Programs with a lock (the process tests, whose cases take from seconds to minutes) keep one
# CTest test per case, so each case has the whole timeout and runs beside the others' cases.
function(kq_tests name)
  if(NOT KQ_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "GUI;OPTIMIZED" "RESOURCE_LOCK;SHARDS" "SOURCES;DEPS" ${ARGN})
  set(exe ${name}_tests)
  add_executable(${exe} ${A_SOURCES})
  kq_test_code(${exe})
  kq_link_app_objects(${exe})
  if(A_OPTIMIZED)
    set(pch tests_optimized)
  else()
    set(pch tests)
    target_compile_options(${exe} PRIVATE ${KQ_TEST_CODE_OPTIONS})
  endif()
  if(A_GUI)
    target_link_libraries(${exe} PRIVATE ${A_DEPS} kq_test_main_gui)
  else()
    target_link_libraries(${exe} PRIVATE ${A_DEPS} kq_test_main)
  endif()
  kq_use_pch(${exe} ${pch})
  if(A_RESOURCE_LOCK)
    gtest_discover_tests(${exe}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      # One variable only: a list here would be split into separate properties. The sanitizer
      # options come from scripts/run-tests.
      PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" RESOURCE_LOCK ${A_RESOURCE_LOCK})
    return()
  endif()
  if(A_SHARDS)
    set(shards ${A_SHARDS})
  else()
    set(cases 0)
    foreach(src IN LISTS A_SOURCES)
      get_filename_component(path ${src} ABSOLUTE)
      file(STRINGS ${path} found REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST)\\(")
      list(LENGTH found n)
      math(EXPR cases "${cases} + ${n}")
    endforeach()
    math(EXPR shards "(${cases} + 29) / 30")
    if(shards LESS 1)
      set(shards 1)
    endif()
  endif()
  math(EXPR last "${shards} - 1")
  foreach(k RANGE ${last})
    add_test(NAME ${exe}/${k} COMMAND ${exe})
    set_tests_properties(${exe}/${k} PROPERTIES
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen;GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${k}")
  endforeach()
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
  # "undefined" here would bring back the function check the fuzz build leaves out (see above); one
  # group, since CMake drops a repeated single option and the global one comes first.
  target_compile_options(fuzz_${name} PRIVATE "SHELL:-fsanitize=fuzzer,address,undefined -fno-sanitize=function")
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_${name} PRIVATE ${A_DEPS})
  set_property(GLOBAL APPEND PROPERTY KQ_FUZZERS fuzz_${name})
  set_property(GLOBAL APPEND PROPERTY KQ_FUZZ_CORPORA "fuzz_${name}=${CMAKE_CURRENT_SOURCE_DIR}/fuzz_${name}_corpus")
endfunction()

# The fuzz build makes only the fuzz targets, and they link a small part of the libraries they
# name: at the end of the configure each library listed in cmake/fuzz_link_sets.txt keeps only the
# sources listed there (the objects the fuzz targets' links take), so the rest is never compiled.
# tools/ci/fuzz_link_sets.py writes the list; scripts/run-tests builds from whole libraries when a
# trimmed link fails.
option(KQ_FUZZ_LINK_SETS "Compile only the library sources the fuzz targets link" ON)
function(_kq_static_deps target out)
  set(found "")
  set(todo ${target})
  while(todo)
    list(POP_FRONT todo current)
    get_property(deps TARGET ${current} PROPERTY LINK_LIBRARIES)
    get_property(interface TARGET ${current} PROPERTY INTERFACE_LINK_LIBRARIES)
    foreach(dep IN LISTS deps interface)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" dep "${dep}")
      if(NOT TARGET ${dep} OR dep IN_LIST found)
        continue()
      endif()
      get_property(imported TARGET ${dep} PROPERTY IMPORTED)
      get_property(type TARGET ${dep} PROPERTY TYPE)
      if(imported OR NOT type STREQUAL "STATIC_LIBRARY")
        continue()
      endif()
      list(APPEND found ${dep})
      list(APPEND todo ${dep})
    endforeach()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()
function(_kq_absolute_sources target out)
  get_property(sources TARGET ${target} PROPERTY SOURCES)
  get_property(dir TARGET ${target} PROPERTY SOURCE_DIR)
  set(found "")
  foreach(src IN LISTS sources)
    if(NOT src MATCHES "\\$<")
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir} NORMALIZE)
    endif()
    list(APPEND found "${src}")
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()
function(_kq_trim_fuzz_libraries)
  set(list_file ${PROJECT_SOURCE_DIR}/cmake/fuzz_link_sets.txt)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list_file})
  file(STRINGS ${list_file} rows REGEX "^[^#]")
  set(listed "")
  set(kept "")
  foreach(row IN LISTS rows)
    string(REPLACE "\t" ";" fields "${row}")
    list(GET fields 0 lib)
    list(APPEND listed ${lib})
    list(LENGTH fields n)
    if(n GREATER 1)
      list(GET fields 1 src)
      string(REPLACE "<build>/" "${PROJECT_BINARY_DIR}/" src "${src}")
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${PROJECT_SOURCE_DIR} NORMALIZE)
      list(APPEND kept "${lib}:${src}")
    endif()
  endforeach()
  get_property(fuzzers GLOBAL PROPERTY KQ_FUZZERS)
  set(libraries "")
  foreach(fuzzer IN LISTS fuzzers)
    _kq_static_deps(${fuzzer} deps)
    list(APPEND libraries ${deps})
  endforeach()
  list(REMOVE_DUPLICATES libraries)
  set(empty ${PROJECT_BINARY_DIR}/fuzz_link_sets_empty.cpp)
  file(WRITE ${empty} "")
  foreach(lib IN LISTS libraries)
    if(NOT lib IN_LIST listed)
      continue()
    endif()
    _kq_absolute_sources(${lib} sources)
    set(trimmed "")
    set(compiled OFF)
    foreach(src IN LISTS sources)
      if(src MATCHES "\\.(cpp|cc|cxx|c)$" AND NOT src MATCHES "\\$<")
        if(NOT "${lib}:${src}" IN_LIST kept)
          continue()
        endif()
        set(compiled ON)
      endif()
      list(APPEND trimmed "${src}")
    endforeach()
    # A static library needs a source; one that is empty costs nothing.
    if(NOT compiled)
      list(APPEND trimmed ${empty})
    endif()
    set_property(TARGET ${lib} PROPERTY SOURCES "${trimmed}")
  endforeach()
endfunction()
if(KQ_FUZZ AND KQ_FUZZ_LINK_SETS)
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _kq_trim_fuzz_libraries)
endif()

# Unity builds: each target compiles its sources in batches, one translation unit per batch, so the
# headers, the template instances (Qt, nlohmann::ordered_json, gtest, QCoro) and their code are made
# once per batch instead of once per source (figures in the README). Two sources of one target
# then share their anonymous namespaces, so their file-local names must differ; a source that
# cannot share its unit is marked SKIP_UNITY_BUILD_INCLUSION.
#
# The batches are written here and not by CMake's UNITY_BUILD, whose batches include each source
# by its absolute path: their text then differs in every clone of the tree, and the compiler cache,
# which keys a compile on its source's text, missed every batch in a new clone. These name each
# source relative to the checkout, which every target has on its include path. Sources with the
# same compile options and definitions of their own share batches that carry them; generated
# sources, sources outside the checkout and a batch's lone source compile as they are.
option(KQ_UNITY "Compile each target's sources in batches of one translation unit" OFF)
set(KQ_UNITY_BATCH_SIZE 32 CACHE STRING "Most sources in one translation unit of a unity build")
if(KQ_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ warns of a class that holds a type of an anonymous namespace when the class is not defined
  # in the main file, and in a batch no source is: a coroutine frame of a header's template, made
  # for a source's local lambda, would fail every batch.
  add_compile_options(-Wno-subobject-linkage)
endif()
set(_kq_unity_source_properties COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES
    SKIP_PRECOMPILE_HEADERS)
function(_kq_unity_write target index group sources)
  get_property(binary_dir TARGET ${target} PROPERTY BINARY_DIR)
  set(batch ${binary_dir}/unity_${target}/batch_${index}.cpp)
  set(text "// Sources of ${target} compiled as one unit (cmake/KqBuild.cmake)\n")
  foreach(src IN LISTS sources)
    cmake_path(RELATIVE_PATH src BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE relative)
    string(APPEND text "#include \"${relative}\"\n")
    set_property(SOURCE ${src} TARGET_DIRECTORY ${target} PROPERTY HEADER_FILE_ONLY ON)
  endforeach()
  # Written only when it changes, so an unchanged batch is not compiled again.
  file(CONFIGURE OUTPUT ${batch} CONTENT "${text}" @ONLY)
  target_sources(${target} PRIVATE ${batch})
  foreach(property IN LISTS _kq_unity_source_properties)
    get_property(value SOURCE ${group} TARGET_DIRECTORY ${target} PROPERTY ${property})
    if(NOT "${value}" STREQUAL "")
      set_property(SOURCE ${batch} TARGET_DIRECTORY ${target} PROPERTY ${property} "${value}")
    endif()
  endforeach()
endfunction()
function(_kq_unity_target target)
  get_property(sources TARGET ${target} PROPERTY SOURCES)
  get_property(dir TARGET ${target} PROPERTY SOURCE_DIR)
  # Each group: the sources of one set of own compile settings, listed under the first of them.
  set(groups "")
  foreach(src IN LISTS sources)
    if(src MATCHES "\\$<" OR NOT src MATCHES "\\.(cpp|cc|cxx)$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir} NORMALIZE)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${src}" NORMALIZE in_tree)
    cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${src}" NORMALIZE in_build)
    if(NOT in_tree OR in_build)
      continue()
    endif()
    # A source two targets list stays out: the mark that keeps a batched source from compiling alone
    # holds for the whole folder, and a batch holding a copy of what another linked target compiles
    # defines it twice (a fuzz target compiles a few of its library's sources itself).
    string(MD5 id "${src}")
    get_property(skip GLOBAL PROPERTY _KQ_UNITY_SHARED_${id})
    foreach(property GENERATED HEADER_FILE_ONLY SKIP_UNITY_BUILD_INCLUSION)
      get_property(value SOURCE ${src} TARGET_DIRECTORY ${target} PROPERTY ${property})
      if(value)
        set(skip ON)
      endif()
    endforeach()
    if(skip)
      continue()
    endif()
    set(key "")
    foreach(property IN LISTS _kq_unity_source_properties)
      get_property(value SOURCE ${src} TARGET_DIRECTORY ${target} PROPERTY ${property})
      string(APPEND key "${property}=${value}|")
    endforeach()
    string(MD5 key "${key}")
    if(NOT DEFINED group_${key})
      set(group_${key} ${src})
      list(APPEND groups ${key})
    endif()
    list(APPEND members_${key} ${src})
  endforeach()
  set(index 0)
  foreach(key IN LISTS groups)
    set(batch "")
    list(LENGTH members_${key} left)
    foreach(src IN LISTS members_${key})
      list(APPEND batch ${src})
      math(EXPR left "${left} - 1")
      list(LENGTH batch n)
      if(n EQUAL KQ_UNITY_BATCH_SIZE OR left EQUAL 0)
        if(n GREATER 1)
          _kq_unity_write(${target} ${index} ${group_${key}} "${batch}")
          math(EXPR index "${index} + 1")
        endif()
        set(batch "")
      endif()
    endforeach()
  endforeach()
  if(index GREATER 0)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  endif()
endfunction()
function(_kq_unity_batches)
  _kq_targets_below(${PROJECT_SOURCE_DIR} targets)
  # The sources two targets list (see _kq_unity_target).
  foreach(target IN LISTS targets)
    get_property(sources TARGET ${target} PROPERTY SOURCES)
    get_property(dir TARGET ${target} PROPERTY SOURCE_DIR)
    foreach(src IN LISTS sources)
      if(NOT src MATCHES "\\$<")
        cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir} NORMALIZE)
      endif()
      string(MD5 id "${src}")
      if(DEFINED seen_${id})
        set_property(GLOBAL PROPERTY _KQ_UNITY_SHARED_${id} ON)
      endif()
      set(seen_${id} ON)
    endforeach()
  endforeach()
  foreach(target IN LISTS targets)
    get_property(type TARGET ${target} PROPERTY TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      _kq_unity_target(${target})
    endif()
  endforeach()
endfunction()
# After the other rewrites of the configure's end: those add sources' own options.
if(KQ_UNITY)
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _kq_unity_batches)
endif()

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
