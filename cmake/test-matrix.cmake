# The test matrix: every run of a set of tests against a build through a
# runner, with a label naming it, made from the rows of cmake/lanes.txt
# (which says what each lane builds, runs and needs).
#
# unit, program and portable are declared in every native test build; the
# other lanes and the release with BRINDLEFETCH_TEST_MATRIX (scripts/test.sh
# turns it on), as they need cross compilers, clang, Wine, valgrind and
# root. What a run needs is a fixture: its set-up is a test of its own (a
# build, a server, a session), which CTest runs first, also when a label
# selects only the run.
#
# scripts/test.sh runs as many tests at a time as the machine has cores. A
# build inside CTest compiles as many files at a time too, yet counts as one
# test: beside tests that mostly wait (Wine's starts, a scripted server's
# pauses) it takes the idle cores, and beside busy ones they share. A build
# that claimed its cores from CTest (PROCESSORS) would wait until that many
# were free at once, behind every small test ready to start. The set-ups
# that gate the most work cost the most (COST), so CTest starts them first.

set(scripts ${CMAKE_SOURCE_DIR}/scripts)
set(work ${CMAKE_BINARY_DIR}/test-work)
set(unit_target brindlefetch_tests)
set(program_target brindlefetch_program_tests)

# brindlefetch_test(NAME [LABEL label] [SETS fixture | CLEANS fixture]
#                   [REQUIRES fixture...] [ENVIRONMENT VAR=value...]
#                   [COST n] [TIMEOUT seconds] COMMAND command...)
# One test, NAME, that runs COMMAND. Its label is NAME up to the first ':'
# unless LABEL names another. With SETS it sets that fixture up, with CLEANS
# it ends it: CTest runs it before, or after, every test that REQUIRES the
# fixture. A test may take ten minutes, a set-up half an hour,
# unless TIMEOUT says.
function(brindlefetch_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "LABEL;SETS;CLEANS;COST;TIMEOUT"
                        "REQUIRES;ENVIRONMENT;COMMAND")
  if(NOT arg_LABEL)
    string(REGEX REPLACE ":.*" "" arg_LABEL "${name}")
  endif()
  if((arg_SETS OR arg_CLEANS) AND NOT arg_TIMEOUT)
    set(arg_TIMEOUT 1800)
  elseif(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 600)
  endif()
  add_test(NAME ${name} COMMAND ${arg_COMMAND})
  set_tests_properties(${name} PROPERTIES LABELS ${arg_LABEL}
    TIMEOUT ${arg_TIMEOUT} COST "${arg_COST}" ENVIRONMENT "${arg_ENVIRONMENT}"
    FIXTURES_SETUP "${arg_SETS}" FIXTURES_CLEANUP "${arg_CLEANS}"
    FIXTURES_REQUIRED "${arg_REQUIRES}")
endfunction()

# brindlefetch_cases(LABEL SET FILTER PROGRAM... [ENVIRONMENT VAR=value...]
#                    [REQUIRES fixture...])
# One test per case of SET (unit: brindlefetch_tests, program:
# brindlefetch_program_tests) that the gtest FILTER keeps, named
# LABEL:Suite.Case, run by PROGRAM (a command prefix and a test program,
# which may be another build's: a case it lacks fails). The cases are this
# build's, listed when its test programs are built; the tests are declared
# when CTest reads them (cmake/case-tests.cmake). A FILTER that names cases
# has a test of its own, LABEL:case-list (LABEL:unit-case-list), which fails
# when one of its patterns matches no case.
function(brindlefetch_cases label set filter)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "" "ENVIRONMENT;REQUIRES")
  string(REPLACE "program-" "" check "${set}-case-list")
  # The filter as two regular expressions: what it keeps and what it drops.
  string(REGEX MATCH "^([^-]*)-?(.*)$" filter "${filter}")
  set(keep "${CMAKE_MATCH_1}")
  set(drop "${CMAKE_MATCH_2}")
  if(keep MATCHES "^[*]?$")
    set(keep "*")
  else()
    string(REGEX REPLACE "-.*" "" tag ${label})
    brindlefetch_test(${label}:${check} LABEL ${tag}
      COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${${set}_target}>
              "-DPATTERNS=${keep}" -P ${CMAKE_SOURCE_DIR}/cmake/cases-exist.cmake)
  endif()
  foreach(part keep drop)
    string(REPLACE "." "\\." ${part} "${${part}}")
    string(REPLACE "*" ".*" ${part} "${${part}}")
    string(REPLACE "?" "." ${part} "${${part}}")
    string(REPLACE ":" "|" ${part} "^(${${part}})$")
  endforeach()
  set(dir ${work}/${label}_${set})
  file(MAKE_DIRECTORY ${dir})
  set(words)
  foreach(word ${set}_cases ${keep} ${drop} ${dir} "${arg_ENVIRONMENT}"
          "${arg_REQUIRES}" ${arg_UNPARSED_ARGUMENTS})
    string(APPEND words " [==[${word}]==]")
  endforeach()
  set_property(GLOBAL APPEND_STRING PROPERTY brindlefetch_case_calls
               "brindlefetch_case_tests(${label}${words})\n")
endfunction()

# --- unit, program ------------------------------------------------------------

# Checks of the source tree: the Debian changelog names the project's
# version, and only the operating-system layer names a platform.
brindlefetch_test(ChangelogVersion.IsTheProjectVersion LABEL unit
  COMMAND ${CMAKE_COMMAND} -DCHANGELOG=${CMAKE_SOURCE_DIR}/debian/changelog
          -DPROJECT_VERSION=${PROJECT_VERSION}
          -P ${CMAKE_SOURCE_DIR}/cmake/check-changelog-version.cmake)
brindlefetch_test(PlatformNames.OnlyInSrcOs LABEL unit
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
          -P ${CMAKE_SOURCE_DIR}/cmake/check-platform-names.cmake)

# nginx on 127.0.0.1 serves the whole-download cases' files. Without nginx
# (a developer's machine) those cases skip and say why.
find_program(BRINDLEFETCH_NGINX nginx PATHS /usr/sbin /usr/local/sbin)
if(BRINDLEFETCH_NGINX)
  set(nginx_env BRINDLEFETCH_NGINX=${work}/nginx)
  set(nginx nginx)
  brindlefetch_test(nginx:start LABEL setup SETS nginx
    COMMAND bash ${scripts}/nginx.sh start ${work}/nginx)
  brindlefetch_test(nginx:stop LABEL setup CLEANS nginx
    COMMAND bash ${scripts}/nginx.sh stop ${work}/nginx)
elseif(BRINDLEFETCH_TEST_MATRIX)
  message(FATAL_ERROR "BRINDLEFETCH_TEST_MATRIX needs nginx "
          "(scripts/test.sh installs it)")
endif()

# This build's cases, under their own names; their lists serve every lane.
set(program_properties ENVIRONMENT ${nginx_env} FIXTURES_REQUIRED ${nginx})
foreach(set unit program)
  file(MAKE_DIRECTORY ${work}/${set})
  gtest_discover_tests(${${set}_target} TEST_LIST ${set}_cases
    WORKING_DIRECTORY ${work}/${set} DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${set} TIMEOUT 600 ${${set}_properties})
endforeach()

# --- the lanes ----------------------------------------------------------------

file(STRINGS ${CMAKE_SOURCE_DIR}/cmake/lanes.txt rows REGEX "^[a-z]")
foreach(row IN LISTS rows)
  string(REGEX MATCH "^([^ ]+) +([^ ]+) *(.*)" row "${row}")
  separate_arguments(words UNIX_COMMAND "${CMAKE_MATCH_3}")
  list(APPEND lane_${CMAKE_MATCH_1}_${CMAKE_MATCH_2} ${words})
  list(APPEND lanes ${CMAKE_MATCH_1})
endforeach()
list(REMOVE_DUPLICATES lanes)
if(NOT BRINDLEFETCH_TEST_MATRIX)
  set(lanes portable)
endif()

set(source ${CMAKE_SOURCE_DIR})
set(build ${CMAKE_BINARY_DIR})
set(hardened ${build}/brindlefetch)
foreach(lane IN LISTS lanes)
  set(dir ${build}/${lane})
  foreach(field prefix env requires make cost target options unit program tests
          release release-cases arch)
    string(CONFIGURE "${lane_${lane}_${field}}" ${field} @ONLY)
  endforeach()
  # A filter written on lines of its own is one filter.
  foreach(field unit program release-cases)
    string(REPLACE ";" ":" ${field} "${${field}}")
  endforeach()
  list(APPEND requires ${nginx})
  string(REPLACE ";" " " prefix_text "${prefix}")
  set(env ${env} ${nginx_env})
  if(prefix)
    list(APPEND env "BRINDLEFETCH_PREFIX=${prefix_text}")
  endif()
  set(exe "")
  set(unit_program $<TARGET_FILE:brindlefetch_tests>)
  set(program_tests $<TARGET_FILE:brindlefetch_program_tests>)

  # A build of its own: the native compiler with the row's options, or a
  # cross build of the target; make(s) what the row names.
  if(target OR options)
    set(configure -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
        -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER})
    if(target)
      set(configure -DCMAKE_BUILD_TYPE=Release
          -DCMAKE_TOOLCHAIN_FILE=${source}/cmake/cross.cmake
          -DBRINDLEFETCH_TARGET=${target})
      if(target MATCHES "mingw")
        set(exe .exe)
      endif()
    endif()
    if(NOT make)
      set(make brindlefetch brindlefetch_tests)
    elseif(make STREQUAL "all")
      set(make)
    endif()
    if(NOT cost)
      set(cost 700)
    endif()
    brindlefetch_test(${lane}:build SETS ${lane}_build COST ${cost}
      COMMAND bash ${scripts}/build-tree.sh --check ${lane} ${dir}
              ${configure} -DBRINDLEFETCH_TESTS=ON
              -DBRINDLEFETCH_WERROR=${BRINDLEFETCH_WERROR} ${options}
              -- ${make})
    list(APPEND requires ${lane}_build)
    list(APPEND env BRINDLEFETCH_PROGRAM=${dir}/brindlefetch${exe})
    set(unit_program ${dir}/brindlefetch_tests${exe})
    if(tests STREQUAL "own")
      set(program_tests ${dir}/brindlefetch_program_tests)
    endif()
  endif()

  if(unit STREQUAL "whole")
    brindlefetch_test(${lane}:unit TIMEOUT 900 REQUIRES ${requires}
      ENVIRONMENT ${env} COMMAND ${prefix} ${unit_program} --gtest_brief=1)
  elseif(unit)
    brindlefetch_cases(${lane} unit "${unit}" ${prefix} ${unit_program}
                       ENVIRONMENT ${env} REQUIRES ${requires})
  endif()
  if(program)
    brindlefetch_cases(${lane} program "${program}" ${program_tests}
                       ENVIRONMENT ${env} REQUIRES ${requires})
  endif()

  # What it releases, and the cases against the released program.
  list(POP_FRONT release kind zip)
  set(released_by release_${lane})
  if(kind STREQUAL "deb")
    set(released ${build}/release/${lane}/unpacked/usr/bin/brindlefetch)
    if(target)
      list(APPEND hardened ${dir}/brindlefetch)
      list(APPEND hardening_requires ${lane}_build)
    else()
      set(released /usr/bin/brindlefetch)
      brindlefetch_test(release:remove-${lane} CLEANS release_${lane}
        COMMAND bash ${scripts}/release-test.sh remove ${build} ${lane})
    endif()
    brindlefetch_test(release:deb-${lane} SETS release_${lane} COST 700
      COMMAND bash ${scripts}/release-test.sh deb ${build} ${lane})
    brindlefetch_test(release:same-bytes-${lane} TIMEOUT 1800 COST 600
      REQUIRES release_${lane}
      COMMAND bash ${scripts}/release-test.sh again ${build} ${lane})
  elseif(kind STREQUAL "zip")
    set(released ${build}/release/unpacked/${zip}/brindlefetch-${PROJECT_VERSION}-${zip}/brindlefetch.exe)
    list(APPEND zip_requires ${lane}_build)
    set(released_by release_zips)
  endif()
  if(release-cases)
    list(FILTER env EXCLUDE REGEX "^BRINDLEFETCH_PROGRAM=")
    brindlefetch_cases(release-${lane} program "${release-cases}"
      ${program_tests} ENVIRONMENT ${env} BRINDLEFETCH_PROGRAM=${released}
      REQUIRES ${released_by} ${requires})
  endif()
endforeach()

# The plain-POSIX build asks the C library for no Linux-only call.
brindlefetch_test(portable:no-linux-only-calls REQUIRES portable_build
  COMMAND ${CMAKE_COMMAND} -DPROGRAM=${build}/portable/brindlefetch
          -P ${CMAKE_SOURCE_DIR}/cmake/plain-posix-imports.cmake)

if(BRINDLEFETCH_TEST_MATRIX)
  # The release: the programs' hardening, and the zips, made once and
  # again from a second tree.
  brindlefetch_test(release:hardening REQUIRES ${hardening_requires}
    COMMAND bash ${scripts}/release-test.sh hardening ${build} ${hardened})
  brindlefetch_test(release:zips SETS release_zips REQUIRES ${zip_requires}
    COMMAND bash ${scripts}/release-test.sh zips ${build})
  brindlefetch_test(release:same-bytes-zips TIMEOUT 1800 COST 600
    REQUIRES release_zips
    COMMAND bash ${scripts}/release-test.sh again ${build} zips)

  # The sanitizer build's fuzz targets, 30 s each from the seeds in
  # fuzz/corpus/TARGET: started as soon as the build is there, not behind the
  # short cases. The corpus grows in sanitizers/corpus/TARGET (the checkout
  # stays as it is); a crash leaves its input in sanitizers/crashes and fails.
  set(fuzz ${build}/sanitizers)
  foreach(target ${BRINDLEFETCH_FUZZ_TARGETS})
    file(MAKE_DIRECTORY ${fuzz}/corpus/${target} ${fuzz}/crashes)
    brindlefetch_test(fuzz:${target} TIMEOUT 300 COST 300
      REQUIRES sanitizers_build
      COMMAND ${fuzz}/${target} -max_total_time=30 -timeout=10 -rss_limit_mb=2048
              -artifact_prefix=${fuzz}/crashes/${target}- -print_final_stats=0
              ${fuzz}/corpus/${target} ${source}/fuzz/corpus/${target})
  endforeach()

  # One Wine session serves every Windows program.
  brindlefetch_test(wine:session LABEL setup SETS wine COST 500
    COMMAND bash ${scripts}/windows-test.sh session ${build}/wine)
  brindlefetch_test(wine:stop LABEL setup CLEANS wine
    COMMAND bash ${scripts}/windows-test.sh stop ${build}/wine)
endif()

# The lanes' cases, declared when CTest reads the tests.
get_property(calls GLOBAL PROPERTY brindlefetch_case_calls)
file(GENERATE OUTPUT ${build}/case-tests.cmake CONTENT
  "include([==[${source}/cmake/case-tests.cmake]==])\n${calls}")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
             ${build}/case-tests.cmake)
