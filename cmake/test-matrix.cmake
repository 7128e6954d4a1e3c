# The test matrix: every run of a set of tests against a build through a
# runner is a CTest test, or one per case, with a label naming the runner
# (CONTRIBUTING.md's table says what each label runs and proves).
#
# unit, program and portable are declared in every native test build; the
# others with BRINDLEFETCH_TEST_MATRIX (scripts/test.sh turns it on), as
# they need cross compilers, clang, Wine, valgrind and root. What a run
# needs is a fixture: its set-up is a test of its own (a build, a server, a
# session), which CTest runs first, also when a label selects only the run.
#
# scripts/test.sh runs as many tests at a time as the machine has cores. A
# build inside CTest compiles as many files at a time too, yet counts as one
# test: beside tests that mostly wait (Wine's starts, a scripted server's
# pauses) it takes the idle cores, and beside busy ones they share. A build
# that claimed its cores from CTest (PROCESSORS) would wait until that many
# were free at once, behind every small test ready to start. The set-ups
# that gate the most work cost the most (COST), so CTest starts them first.

set(BRINDLEFETCH_TEST_SCRIPTS ${CMAKE_SOURCE_DIR}/scripts)
set(BRINDLEFETCH_TEST_WORK ${CMAKE_BINARY_DIR}/test-work)

# Two shapes declare every run, and a run's label is written once: it is
# the first part of its tests' names. A new runner is one call per run:
# the cases through another command prefix, say, are
#
#   brindlefetch_case_run(brindlefetch_program_tests qemu
#     ENVIRONMENT BRINDLEFETCH_PREFIX=qemu-x86_64 ${nginx_env}
#     REQUIRES ${nginx_fixture})
#
# and a build of its own with its unit tests two calls more:
#
#   brindlefetch_test(arm64:build SETS arm64_build COST 900 COMMAND ...)
#   brindlefetch_test(arm64:unit REQUIRES arm64_build COMMAND ...)
#
# brindlefetch_test(NAME [LABEL label] [SETS fixture [CLEANUP]]
#                   [REQUIRES fixture...] [ENVIRONMENT VAR=value...]
#                   [WORKING_DIRECTORY dir] [COST n] [TIMEOUT seconds]
#                   COMMAND command...)
# One test, NAME, that runs COMMAND. Its label is NAME up to the first ':'
# (sanitizers:unit is a test of sanitizers) unless LABEL names another.
# With SETS it sets that fixture up, and with CLEANUP as well it ends it:
# CTest runs it before, or after, every test that REQUIRES the fixture. A
# test may take ten minutes, a set-up half an hour, unless TIMEOUT says.
# The costliest (COST) start first: give it to the set-ups that gate the
# most work.
function(brindlefetch_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "CLEANUP"
    "LABEL;SETS;COST;TIMEOUT;WORKING_DIRECTORY"
    "REQUIRES;ENVIRONMENT;COMMAND")
  if(NOT arg_LABEL)
    string(REGEX REPLACE ":.*" "" arg_LABEL "${name}")
  endif()
  set(properties LABELS ${arg_LABEL})
  if(arg_SETS)
    if(arg_CLEANUP)
      list(APPEND properties FIXTURES_CLEANUP ${arg_SETS})
    else()
      list(APPEND properties FIXTURES_SETUP ${arg_SETS})
    endif()
    if(NOT arg_TIMEOUT)
      set(arg_TIMEOUT 1800)
    endif()
  endif()
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 600)
  endif()
  list(APPEND properties TIMEOUT ${arg_TIMEOUT})
  foreach(property COST WORKING_DIRECTORY)
    if(arg_${property})
      list(APPEND properties ${property} ${arg_${property}})
    endif()
  endforeach()
  add_test(NAME ${name} COMMAND ${arg_COMMAND})
  set_tests_properties(${name} PROPERTIES ${properties})
  # List-valued, so each set on its own.
  if(arg_REQUIRES)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED "${arg_REQUIRES}")
  endif()
  if(arg_ENVIRONMENT)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${arg_ENVIRONMENT}")
  endif()
endfunction()

# brindlefetch_case_run(TARGET NAME [LABEL label] [FROM dir]
#                       [FILTER gtest-filter] [ENVIRONMENT VAR=value...]
#                       [REQUIRES fixture...])
# One test per case of the GoogleTest program TARGET (those FILTER keeps,
# and with a FILTER that names cases, NAME:case-list, which fails when one
# of its patterns matches no case), named NAME:Suite.Case, with the label
# NAME unless LABEL names another;
# with NAME "" the cases keep their own names, and LABEL is needed. Each
# runs in a folder of the run's own, with the given environment and up to
# ten minutes (the runner's time factor stretches the cases' own waits, not
# this). The cases are listed when TARGET is built; their properties are set
# when CTest reads the tests (gtest_discover_tests would split a
# list-valued property such as ENVIRONMENT into words).
#
# FROM: the cases run from the TARGET of another build of this tree, in
# DIR, which a set-up makes (REQUIRES names it): they are those of this
# build's TARGET, as its run with NAME "" lists them, declared before. A
# case that the other build lacks fails: its filter runs nothing there.
function(brindlefetch_case_run target name)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "LABEL;FROM;FILTER"
                        "ENVIRONMENT;REQUIRES")
  if(NOT arg_LABEL)
    set(arg_LABEL ${name})
  endif()
  set(prefix "")
  set(key ${target})
  if(name)
    set(prefix "${name}:")
    set(key ${name}_${target})
  endif()
  set(dir ${BRINDLEFETCH_TEST_WORK}/${key})
  file(MAKE_DIRECTORY ${dir})
  set(properties "LABELS ${arg_LABEL} TIMEOUT 600")
  if(arg_ENVIRONMENT)
    string(APPEND properties " ENVIRONMENT [==[${arg_ENVIRONMENT}]==]")
  endif()
  if(arg_REQUIRES)
    string(APPEND properties " FIXTURES_REQUIRED [==[${arg_REQUIRES}]==]")
  endif()
  if(arg_FROM)
    get_property(listed GLOBAL PROPERTY brindlefetch_listed_targets)
    if(NOT target IN_LIST listed OR arg_FILTER)
      message(FATAL_ERROR "brindlefetch_case_run(${target} ${name} FROM): "
              "declare the run of ${target} with NAME \"\" first; FROM takes "
              "all its cases")
    endif()
    set(program ${arg_FROM}/$<TARGET_FILE_NAME:${target}>)
    set(content "foreach(case IN LISTS ${target}_cases)
  add_test(${prefix}\${case} [==[${program}]==] --gtest_filter=\${case}
           --gtest_also_run_disabled_tests)
  set_tests_properties(${prefix}\${case} PROPERTIES
    WORKING_DIRECTORY [==[${dir}]==]
    SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]
    FAIL_REGULAR_EXPRESSION [==[ 0 tests from 0 test suites ran]==] ${properties})
endforeach()
")
  else()
    if(NOT name)
      set_property(GLOBAL APPEND PROPERTY brindlefetch_listed_targets ${target})
    endif()
    set(filter_args)
    if(arg_FILTER)
      set(filter_args TEST_FILTER ${arg_FILTER})
    endif()
    gtest_discover_tests(${target} TEST_PREFIX "${prefix}" ${filter_args}
                         TEST_LIST ${key}_cases WORKING_DIRECTORY ${dir}
                         DISCOVERY_TIMEOUT 60)
    # A list of cases must not lose one to a rename, or name one never
    # written, and still pass.
    if(arg_FILTER AND NOT arg_FILTER MATCHES "^-")
      brindlefetch_test(${prefix}case-list LABEL ${arg_LABEL}
        COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${target}>
                "-DPATTERNS=${arg_FILTER}"
                -P ${CMAKE_SOURCE_DIR}/cmake/cases-exist.cmake)
    endif()
    set(content "if(${key}_cases)
  set_tests_properties(\${${key}_cases} PROPERTIES ${properties})
endif()
")
  endif()
  set(script ${CMAKE_BINARY_DIR}/test-matrix/${key}.cmake)
  file(GENERATE OUTPUT ${script} CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# --- unit, program, portable ------------------------------------------------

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
set(nginx_env)
set(nginx_fixture)
if(BRINDLEFETCH_NGINX)
  set(nginx_dir ${BRINDLEFETCH_TEST_WORK}/nginx)
  brindlefetch_test(nginx:start LABEL setup SETS nginx
    COMMAND bash ${BRINDLEFETCH_TEST_SCRIPTS}/nginx.sh start ${nginx_dir})
  brindlefetch_test(nginx:stop LABEL setup SETS nginx CLEANUP
    COMMAND bash ${BRINDLEFETCH_TEST_SCRIPTS}/nginx.sh stop ${nginx_dir})
  set(nginx_env BRINDLEFETCH_NGINX=${nginx_dir})
  set(nginx_fixture nginx)
elseif(BRINDLEFETCH_TEST_MATRIX)
  message(FATAL_ERROR "BRINDLEFETCH_TEST_MATRIX needs nginx "
          "(scripts/test.sh installs it)")
endif()

brindlefetch_case_run(brindlefetch_tests "" LABEL unit)
brindlefetch_case_run(brindlefetch_program_tests "" LABEL program
  ENVIRONMENT ${nginx_env} REQUIRES ${nginx_fixture})

# The plain-POSIX build: this tree with BRINDLEFETCH_PORTABLE_POSIX, its
# unit tests, and the cases against its program.
set(portable_dir ${CMAKE_BINARY_DIR}/portable)
brindlefetch_test(portable:build SETS portable_build COST 850
  COMMAND bash ${BRINDLEFETCH_TEST_SCRIPTS}/build-tree.sh ${portable_dir}
          -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
          -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
          -DBRINDLEFETCH_WERROR=${BRINDLEFETCH_WERROR}
          -DBRINDLEFETCH_PORTABLE_POSIX=ON -- brindlefetch_tests)
brindlefetch_case_run(brindlefetch_tests portable FROM ${portable_dir}
  REQUIRES portable_build)
brindlefetch_case_run(brindlefetch_program_tests portable
  ENVIRONMENT BRINDLEFETCH_PROGRAM=${portable_dir}/brindlefetch ${nginx_env}
  REQUIRES portable_build ${nginx_fixture})
# It asks the C library for no Linux-only call.
brindlefetch_test(portable:no-linux-only-calls REQUIRES portable_build
  COMMAND ${CMAKE_COMMAND} -DPROGRAM=${portable_dir}/brindlefetch
          -P ${CMAKE_SOURCE_DIR}/cmake/plain-posix-imports.cmake)

if(NOT BRINDLEFETCH_TEST_MATRIX)
  return()
endif()

# --- valgrind ---------------------------------------------------------------

# Under valgrind every start is slow: the cases that show a
# whole run (help, a whole download to standard output and a file, a reset
# in the body) and those where memory and descriptors are at stake on a
# path of their own: early ends, failed writes and opens, unreachable and
# unknown hosts, a large body, the body store and its limits.
set(valgrind_cases
  HelpScreen.SameBytesOnEveryKindOfOutput
  ProgramRouting.LargeBodyWhole
  HostileServer.ResetAfterTheHeaderLeavesNoBody
  HostileServer.RandomBodyOf32Mebibytes
  HostileLocal.*
  ProgramEarlyEnd.OutputsAndFile
  ProgramStdout.*
  ProgramConnect.UnreachableLeavesAnExistingFileAlone
  ProgramConnect.UnknownHostMakesNoFile
  StoreLimits.*)
list(JOIN valgrind_cases : valgrind_filter)
brindlefetch_case_run(brindlefetch_program_tests valgrind
  FILTER ${valgrind_filter}
  ENVIRONMENT BRINDLEFETCH_PREFIX=${BRINDLEFETCH_TEST_SCRIPTS}/valgrind-prefix.sh
              BRINDLEFETCH_TIMEOUT_SCALE=4 ${nginx_env}
  REQUIRES ${nginx_fixture})

# --- qemu -------------------------------------------------------------------

# The native program under qemu-user, the system-call layer that runs
# programs of other processors: it serves a batched receive as a loop of
# receives. The cases where the end of a response is at stake: resets, and
# the orderly closes that end a whole body.
set(qemu_filter
  "HostileServer.Reset*:ProgramEarlyEnd.*:ProgramRouting.*:NginxDownload.*")
brindlefetch_case_run(brindlefetch_program_tests qemu FILTER ${qemu_filter}
  ENVIRONMENT BRINDLEFETCH_PREFIX=qemu-x86_64-static
              BRINDLEFETCH_TIMEOUT_SCALE=3 ${nginx_env}
  REQUIRES ${nginx_fixture})

# --- sanitizers, fuzz ---------------------------------------------------------

# One clang build holds the tests and the fuzz targets with AddressSanitizer
# and UBSan, optimised as the release is, so that the sanitizers see the
# code that ships; line tables (-g1) are all their reports need.
set(sanitize_dir ${CMAKE_BINARY_DIR}/sanitize)
brindlefetch_test(sanitizers:build SETS sanitize_build COST 1000
  ENVIRONMENT CXX=clang++
  COMMAND bash ${BRINDLEFETCH_TEST_SCRIPTS}/build-tree.sh ${sanitize_dir}
          -DCMAKE_BUILD_TYPE=RelWithDebInfo
          "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
          -DBRINDLEFETCH_SANITIZE=ON -DBRINDLEFETCH_FUZZ=ON
          -DBRINDLEFETCH_WERROR=ON
          -- brindlefetch_tests brindlefetch_program_tests
             ${BRINDLEFETCH_FUZZ_TARGETS})
set(sanitizer_run TIMEOUT 900 WORKING_DIRECTORY ${sanitize_dir}
  REQUIRES sanitize_build ${nginx_fixture}
  ENVIRONMENT ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
              UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
              BRINDLEFETCH_PROGRAM=${sanitize_dir}/brindlefetch ${nginx_env})
brindlefetch_test(sanitizers:unit ${sanitizer_run}
  COMMAND ${sanitize_dir}/brindlefetch_tests --gtest_brief=1)
brindlefetch_test(sanitizers:program ${sanitizer_run}
  COMMAND ${sanitize_dir}/brindlefetch_program_tests --gtest_brief=1)

foreach(target ${BRINDLEFETCH_FUZZ_TARGETS})
  brindlefetch_test(fuzz:${target} TIMEOUT 300 REQUIRES sanitize_build
    COMMAND bash ${BRINDLEFETCH_TEST_SCRIPTS}/fuzz.sh ${sanitize_dir} ${target})
endforeach()

# --- wine64, wine32 -------------------------------------------------------------

set(windows_dir ${CMAKE_BINARY_DIR}/windows)
set(windows_script ${BRINDLEFETCH_TEST_SCRIPTS}/windows-test.sh)
set(windows_test bash ${windows_script})
brindlefetch_test(wine:session LABEL setup SETS wine COST 500
  COMMAND ${windows_test} session ${windows_dir})
brindlefetch_test(wine:stop LABEL setup SETS wine CLEANUP
  COMMAND ${windows_test} stop ${windows_dir})
foreach(bits win64 win32)
  if(bits STREQUAL win64)
    set(label wine64)
    set(scale 1)
    # The hundred-download soak runs on the 64-bit program only: through
    # qemu each start of the 32-bit one is slow, and the soak would show
    # nothing the 64-bit one does not.
    set(filter "")
    set(cost 800)
  else()
    set(label wine32)
    set(scale 3)
    set(filter "-SoakNginx.HundredDownloadsInARow")
    set(cost 900)
  endif()
  brindlefetch_test(${label}:build SETS ${bits}_build COST ${cost}
    COMMAND ${windows_test} build ${windows_dir} ${bits})
  brindlefetch_test(${label}:unit TIMEOUT 900 REQUIRES wine ${bits}_build
    COMMAND ${windows_test} unit ${windows_dir} ${bits})
  brindlefetch_case_run(brindlefetch_program_tests ${label}
    FILTER "${filter}"
    ENVIRONMENT BRINDLEFETCH_PROGRAM=${windows_dir}/${bits}/brindlefetch.exe
                "BRINDLEFETCH_PREFIX=${windows_script} run ${windows_dir} ${bits}"
                BRINDLEFETCH_TIMEOUT_SCALE=${scale} ${nginx_env}
    REQUIRES wine ${bits}_build ${nginx_fixture})
endforeach()

# --- arm64, s390x ------------------------------------------------------------

# The Linux program for 64-bit ARM (a char is unsigned there) and for s390x
# (big-endian: every conversion between host and network byte order does
# something), cross-built with Debian's cross compilers and run through
# qemu-user. The kernel hands each program of those processors to qemu
# (binfmt_misc: scripts/setup-qemu-user.sh, which the test command runs), so
# the cases start it with no prefix, under its own name, as on its own
# processor. The aarch64 program loads Debian's arm64 libraries; for the
# s390x one QEMU_LD_PREFIX names the cross compiler's tree (the set-up says
# why). A case that cannot hold under an emulator skips there
# (TestedProgram::interpreter). The unit tests are this build's cases, each
# run from the cross build's test program.
set(cross_dir ${CMAKE_BINARY_DIR}/cross)
set(cross_test bash ${BRINDLEFETCH_TEST_SCRIPTS}/linux-cross-test.sh)
foreach(arch arm64 s390x)
  set(cross_libraries "")
  if(arch STREQUAL s390x)
    set(cross_libraries QEMU_LD_PREFIX=/usr/s390x-linux-gnu)
  endif()
  brindlefetch_test(${arch}:build SETS ${arch}_build COST 700
    COMMAND ${cross_test} build ${cross_dir} ${arch})
  brindlefetch_case_run(brindlefetch_tests ${arch} FROM ${cross_dir}/${arch}
    ENVIRONMENT ${cross_libraries} REQUIRES ${arch}_build)
  brindlefetch_case_run(brindlefetch_program_tests ${arch}
    ENVIRONMENT BRINDLEFETCH_PROGRAM=${cross_dir}/${arch}/brindlefetch
                ${cross_libraries} BRINDLEFETCH_TIMEOUT_SCALE=2 ${nginx_env}
    REQUIRES ${arch}_build ${nginx_fixture})
endforeach()

# --- release ----------------------------------------------------------------------

set(release_dir ${CMAKE_BINARY_DIR}/release)
set(release_test bash ${BRINDLEFETCH_TEST_SCRIPTS}/release-test.sh)
brindlefetch_test(release:hardening
  COMMAND ${release_test} hardening ${CMAKE_BINARY_DIR})
brindlefetch_test(release:deb SETS release_installed COST 700
  COMMAND ${release_test} deb ${CMAKE_BINARY_DIR})
brindlefetch_test(release:remove SETS release_installed CLEANUP
  COMMAND ${release_test} remove ${CMAKE_BINARY_DIR})
brindlefetch_test(release:zips SETS release_zips
  REQUIRES win64_build win32_build
  COMMAND ${release_test} zips ${CMAKE_BINARY_DIR})
brindlefetch_test(release:same-bytes-twice TIMEOUT 1800 COST 600
  REQUIRES release_installed release_zips
  COMMAND ${release_test} again ${CMAKE_BINARY_DIR})
# What the cases show of a release: the help screen and whole downloads,
# from the installed package's program and from the 64-bit zip's.
set(release_filter "HelpScreen.*:NginxDownload.*")
brindlefetch_case_run(brindlefetch_program_tests release-deb LABEL release
  FILTER ${release_filter}
  ENVIRONMENT BRINDLEFETCH_PROGRAM=/usr/bin/brindlefetch ${nginx_env}
  REQUIRES release_installed ${nginx_fixture})
brindlefetch_case_run(brindlefetch_program_tests release-zip LABEL release
  FILTER ${release_filter}
  ENVIRONMENT
    BRINDLEFETCH_PROGRAM=${release_dir}/unpacked/win64/brindlefetch-${PROJECT_VERSION}-win64/brindlefetch.exe
    "BRINDLEFETCH_PREFIX=${windows_script} run ${windows_dir} win64"
    ${nginx_env}
  REQUIRES release_zips wine ${nginx_fixture})
# The arm64 package, cross-built: its files and lintian, the same bytes from
# a second tree, and the cases against its program, unpacked (not
# installed) and started by the kernel through qemu-user.
brindlefetch_test(release:deb-arm64 SETS release_arm64 COST 700
  COMMAND ${release_test} deb-arm64 ${CMAKE_BINARY_DIR})
brindlefetch_test(release:arm64-same-bytes-twice TIMEOUT 1800
  REQUIRES release_arm64
  COMMAND ${release_test} again-arm64 ${CMAKE_BINARY_DIR})
brindlefetch_case_run(brindlefetch_program_tests release-deb-arm64
  LABEL release FILTER ${release_filter}
  ENVIRONMENT
    BRINDLEFETCH_PROGRAM=${release_dir}/deb-arm64/unpacked/usr/bin/brindlefetch
    BRINDLEFETCH_TIMEOUT_SCALE=2 ${nginx_env}
  REQUIRES release_arm64 ${nginx_fixture})
