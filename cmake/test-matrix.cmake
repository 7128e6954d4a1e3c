# The test matrix: every run of a set of tests against a build through a
# runner is a CTest test, or one per case, with a label naming the runner:
#
#   unit        the unit tests
#   program     the whole-program cases against this build's program
#   portable    the unit tests and the cases on the plain POSIX ways
#   valgrind    the cases where memory and descriptors are at stake, under
#               valgrind
#   sanitizers  the clang build with AddressSanitizer and UBSan: its unit
#               tests and its cases
#   fuzz        each libFuzzer target of that build for a while
#   wine64      the 64-bit Windows program: its unit tests and the cases,
#               under Wine
#   wine32      the same for the 32-bit program, under 32-bit Wine
#   arm64       the Linux program for 64-bit ARM: its unit tests and the
#               cases, through qemu-user
#   s390x       the same for s390x (big-endian)
#   release     the Debian packages (amd64, arm64) and the Windows zips,
#               and the cases against the programs they hold
#   setup       what the others share: nginx, the Wine session
#
# unit, program and portable are declared in every native test build; the
# others with BRINDLEFETCH_TEST_MATRIX (scripts/test.sh turns it on), as
# they need cross compilers, clang, Wine, valgrind and root. What a run
# needs is a fixture: its set-up is a test of its own (a build, a server, a
# session), which CTest runs first, also when a label selects only the run.
# `ctest -j2` runs two tests at a time. A build inside CTest compiles two
# files at a time but counts as one test (PROCESSORS 1): beside a test that
# mostly waits (Wine's starts, a scripted server's pauses) it takes the
# idle core too, and beside a busy one the two share. Asking for both cores
# made a build wait until no small test was left to start. The set-ups that
# gate the most work cost the most (COST), so CTest starts them first.

set(BRINDLEFETCH_TEST_SCRIPTS ${CMAKE_SOURCE_DIR}/scripts)
set(BRINDLEFETCH_TEST_WORK ${CMAKE_BINARY_DIR}/test-work)

# brindlefetch_case_run(TARGET NAME LABEL [FILTER gtest-filter]
#                       [ENVIRONMENT VAR=value...] [FIXTURES fixture...])
# One CTest test per case of the GoogleTest program TARGET (those FILTER
# keeps), named NAME:Suite.Case (Suite.Case alone when NAME is empty), each
# run in a folder of the run's own, with the given environment and up to
# ten minutes (the runner's time factor stretches the cases' own waits,
# not this). The cases are
# listed when TARGET is built; their properties are set when CTest reads
# the tests (gtest_discover_tests would split a list-valued property such as
# ENVIRONMENT into words).
function(brindlefetch_case_run target name label)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "FILTER" "ENVIRONMENT;FIXTURES")
  set(prefix "")
  set(key ${target})
  if(name)
    set(prefix "${name}:")
    set(key ${name}_${target})
  endif()
  set(dir ${BRINDLEFETCH_TEST_WORK}/${key})
  file(MAKE_DIRECTORY ${dir})
  set(filter_args)
  if(arg_FILTER)
    set(filter_args TEST_FILTER ${arg_FILTER})
  endif()
  gtest_discover_tests(${target} TEST_PREFIX "${prefix}" ${filter_args}
                       TEST_LIST ${key}_cases WORKING_DIRECTORY ${dir}
                       DISCOVERY_TIMEOUT 60)
  set(properties "LABELS ${label} TIMEOUT 600")
  if(arg_ENVIRONMENT)
    string(APPEND properties " ENVIRONMENT [==[${arg_ENVIRONMENT}]==]")
  endif()
  if(arg_FIXTURES)
    string(APPEND properties " FIXTURES_REQUIRED [==[${arg_FIXTURES}]==]")
  endif()
  set(script ${CMAKE_BINARY_DIR}/test-matrix/${key}.cmake)
  file(GENERATE OUTPUT ${script} CONTENT
       "if(${key}_cases)\n  set_tests_properties(\${${key}_cases} PROPERTIES ${properties})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# brindlefetch_setup_test(NAME LABEL SETS fixture [COST n]
#                         [REQUIRES fixture...] [CLEANUP] COMMAND ...)
# A test that sets a fixture up (or, with CLEANUP, ends it).
function(brindlefetch_setup_test name label)
  cmake_parse_arguments(PARSE_ARGV 2 arg "CLEANUP" "SETS;COST;TIMEOUT"
                        "REQUIRES;COMMAND")
  add_test(NAME ${name} COMMAND ${arg_COMMAND})
  set(role FIXTURES_SETUP)
  if(arg_CLEANUP)
    set(role FIXTURES_CLEANUP)
  endif()
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 1800)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS ${label} ${role} ${arg_SETS}
                       TIMEOUT ${arg_TIMEOUT})
  if(arg_COST)
    set_tests_properties(${name} PROPERTIES COST ${arg_COST})
  endif()
  if(arg_REQUIRES)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED "${arg_REQUIRES}")
  endif()
endfunction()

# --- unit, program, portable ------------------------------------------------

# nginx on 127.0.0.1 serves the whole-download cases' files. Without nginx
# (a developer's machine) those cases skip and say why.
find_program(BRINDLEFETCH_NGINX nginx PATHS /usr/sbin /usr/local/sbin)
set(nginx_env)
set(nginx_fixture)
if(BRINDLEFETCH_NGINX)
  set(nginx_dir ${BRINDLEFETCH_TEST_WORK}/nginx)
  brindlefetch_setup_test(nginx:start setup SETS nginx
    COMMAND bash ${BRINDLEFETCH_TEST_SCRIPTS}/test-files.sh start ${nginx_dir})
  brindlefetch_setup_test(nginx:stop setup SETS nginx CLEANUP
    COMMAND bash ${BRINDLEFETCH_TEST_SCRIPTS}/test-files.sh stop ${nginx_dir})
  set(nginx_env BRINDLEFETCH_NGINX=${nginx_dir})
  set(nginx_fixture nginx)
elseif(BRINDLEFETCH_TEST_MATRIX)
  message(FATAL_ERROR "BRINDLEFETCH_TEST_MATRIX needs nginx "
          "(scripts/test.sh installs it)")
endif()

brindlefetch_case_run(brindlefetch_tests "" unit)
brindlefetch_case_run(brindlefetch_program_tests "" program
  ENVIRONMENT ${nginx_env} FIXTURES ${nginx_fixture})

brindlefetch_case_run(brindlefetch_tests_portable portable portable)
brindlefetch_case_run(brindlefetch_program_tests portable portable
  ENVIRONMENT BRINDLEFETCH_PROGRAM=$<TARGET_FILE:brindlefetch_portable>
              ${nginx_env}
  FIXTURES ${nginx_fixture})
# The plain-POSIX program asks the C library for no Linux-only call.
add_test(NAME portable:no-linux-only-calls
  COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:brindlefetch_portable>
          -P ${CMAKE_SOURCE_DIR}/cmake/plain-posix-imports.cmake)
set_tests_properties(portable:no-linux-only-calls PROPERTIES LABELS portable)

if(NOT BRINDLEFETCH_TEST_MATRIX)
  return()
endif()

# --- valgrind ---------------------------------------------------------------

# Under valgrind a start costs a second or more: the cases that show a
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
brindlefetch_case_run(brindlefetch_program_tests valgrind valgrind
  FILTER ${valgrind_filter}
  ENVIRONMENT BRINDLEFETCH_PREFIX=${BRINDLEFETCH_TEST_SCRIPTS}/valgrind-prefix.sh
              BRINDLEFETCH_TIMEOUT_SCALE=4 ${nginx_env}
  FIXTURES ${nginx_fixture})
# A list of cases must not lose one to a rename, or name one never written,
# and still pass.
add_test(NAME valgrind:case-list
  COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:brindlefetch_program_tests>
          "-DPATTERNS=${valgrind_filter}"
          -P ${CMAKE_SOURCE_DIR}/cmake/cases-exist.cmake)
set_tests_properties(valgrind:case-list PROPERTIES LABELS valgrind)

# --- sanitizers, fuzz ---------------------------------------------------------

set(sanitize_dir ${CMAKE_BINARY_DIR}/sanitize)
brindlefetch_setup_test(sanitizers:build sanitizers SETS sanitize_build
  COST 1000 COMMAND bash ${BRINDLEFETCH_TEST_SCRIPTS}/fuzz.sh build ${sanitize_dir})
set(sanitizer_env ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
add_test(NAME sanitizers:unit
  COMMAND ${sanitize_dir}/brindlefetch_tests --gtest_brief=1)
add_test(NAME sanitizers:program
  COMMAND ${sanitize_dir}/brindlefetch_program_tests --gtest_brief=1)
set_tests_properties(sanitizers:unit sanitizers:program PROPERTIES
  LABELS sanitizers TIMEOUT 900 WORKING_DIRECTORY ${sanitize_dir}
  FIXTURES_REQUIRED "sanitize_build;${nginx_fixture}"
  ENVIRONMENT "${sanitizer_env};BRINDLEFETCH_PROGRAM=${sanitize_dir}/brindlefetch;${nginx_env}")

foreach(target parse_fuzzer line_reader_fuzzer format_fuzzer base64_fuzzer)
  add_test(NAME fuzz:${target}
    COMMAND bash ${BRINDLEFETCH_TEST_SCRIPTS}/fuzz.sh run ${sanitize_dir} ${target})
  set_tests_properties(fuzz:${target} PROPERTIES LABELS fuzz TIMEOUT 300
                       FIXTURES_REQUIRED sanitize_build)
endforeach()

# --- wine64, wine32 -------------------------------------------------------------

set(windows_dir ${CMAKE_BINARY_DIR}/windows)
set(windows_script ${BRINDLEFETCH_TEST_SCRIPTS}/windows-test.sh)
set(windows_test bash ${windows_script})
brindlefetch_setup_test(wine:session setup SETS wine COST 500
  COMMAND ${windows_test} session ${windows_dir})
brindlefetch_setup_test(wine:stop setup SETS wine CLEANUP
  COMMAND ${windows_test} stop ${windows_dir})
foreach(bits win64 win32)
  if(bits STREQUAL win64)
    set(label wine64)
    set(scale 1)
    # Its hundred starts through qemu take the 32-bit program 50 s, for
    # what the 64-bit program's soak already shows.
    set(filter "")
    set(cost 800)
  else()
    set(label wine32)
    set(scale 3)
    set(filter "-SoakNginx.HundredDownloadsInARow")
    set(cost 900)
  endif()
  brindlefetch_setup_test(${label}:build ${label} SETS ${bits}_build
    COST ${cost} COMMAND ${windows_test} build ${windows_dir} ${bits})
  add_test(NAME ${label}:unit COMMAND ${windows_test} unit ${windows_dir} ${bits})
  set_tests_properties(${label}:unit PROPERTIES LABELS ${label} TIMEOUT 900
                       FIXTURES_REQUIRED "wine;${bits}_build")
  brindlefetch_case_run(brindlefetch_program_tests ${label} ${label}
    FILTER "${filter}"
    ENVIRONMENT BRINDLEFETCH_PROGRAM=${windows_dir}/${bits}/brindlefetch.exe
                "BRINDLEFETCH_PREFIX=${windows_script} run ${windows_dir} ${bits}"
                BRINDLEFETCH_TIMEOUT_SCALE=${scale} ${nginx_env}
    FIXTURES wine ${bits}_build ${nginx_fixture})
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
# (TestedProgram::interpreter). Under qemu the unit tests take a minute:
# GoogleTest's shards run them in four parts at once.
set(cross_dir ${CMAKE_BINARY_DIR}/cross)
set(cross_test bash ${BRINDLEFETCH_TEST_SCRIPTS}/linux-cross-test.sh)
set(cross_shards 4)
foreach(arch arm64 s390x)
  set(cross_libraries "")
  if(arch STREQUAL s390x)
    set(cross_libraries QEMU_LD_PREFIX=/usr/s390x-linux-gnu)
  endif()
  brindlefetch_setup_test(${arch}:build ${arch} SETS ${arch}_build COST 700
    COMMAND ${cross_test} build ${cross_dir} ${arch})
  math(EXPR last "${cross_shards} - 1")
  foreach(shard RANGE ${last})
    add_test(NAME ${arch}:unit:${shard}
      COMMAND ${cross_test} unit ${cross_dir} ${arch})
    set_tests_properties(${arch}:unit:${shard} PROPERTIES LABELS ${arch}
      TIMEOUT 900 FIXTURES_REQUIRED ${arch}_build
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${cross_shards};GTEST_SHARD_INDEX=${shard}")
  endforeach()
  brindlefetch_case_run(brindlefetch_program_tests ${arch} ${arch}
    ENVIRONMENT BRINDLEFETCH_PROGRAM=${cross_dir}/${arch}/brindlefetch
                ${cross_libraries} BRINDLEFETCH_TIMEOUT_SCALE=2 ${nginx_env}
    FIXTURES ${arch}_build ${nginx_fixture})
endforeach()

# --- release ----------------------------------------------------------------------

set(release_dir ${CMAKE_BINARY_DIR}/release)
set(release_test bash ${BRINDLEFETCH_TEST_SCRIPTS}/release-test.sh)
add_test(NAME release:hardening
  COMMAND ${release_test} hardening ${CMAKE_BINARY_DIR})
set_tests_properties(release:hardening PROPERTIES LABELS release)
brindlefetch_setup_test(release:deb release SETS release_installed
  COST 700 COMMAND ${release_test} deb ${CMAKE_BINARY_DIR})
brindlefetch_setup_test(release:remove release SETS release_installed CLEANUP
  COMMAND ${release_test} remove ${CMAKE_BINARY_DIR})
brindlefetch_setup_test(release:zips release SETS release_zips
  REQUIRES win64_build win32_build
  COMMAND ${release_test} zips ${CMAKE_BINARY_DIR})
add_test(NAME release:same-bytes-twice
  COMMAND ${release_test} again ${CMAKE_BINARY_DIR})
set_tests_properties(release:same-bytes-twice PROPERTIES LABELS release
  TIMEOUT 1800 COST 600
  FIXTURES_REQUIRED "release_installed;release_zips")
# What the cases show of a release: the help screen and whole downloads,
# from the installed package's program and from the 64-bit zip's.
set(release_filter "HelpScreen.*:NginxDownload.*")
brindlefetch_case_run(brindlefetch_program_tests release-deb release
  FILTER ${release_filter}
  ENVIRONMENT BRINDLEFETCH_PROGRAM=/usr/bin/brindlefetch ${nginx_env}
  FIXTURES release_installed ${nginx_fixture})
brindlefetch_case_run(brindlefetch_program_tests release-zip release
  FILTER ${release_filter}
  ENVIRONMENT
    BRINDLEFETCH_PROGRAM=${release_dir}/unpacked/win64/brindlefetch-${PROJECT_VERSION}-win64/brindlefetch.exe
    "BRINDLEFETCH_PREFIX=${windows_script} run ${windows_dir} win64"
    ${nginx_env}
  FIXTURES release_zips wine ${nginx_fixture})
# The arm64 package, cross-built: its files and lintian, the same bytes from
# a second tree, and the cases against its program, unpacked (not
# installed) and started by the kernel through qemu-user.
brindlefetch_setup_test(release:deb-arm64 release SETS release_arm64 COST 700
  COMMAND ${release_test} deb-arm64 ${CMAKE_BINARY_DIR})
add_test(NAME release:arm64-same-bytes-twice
  COMMAND ${release_test} again-arm64 ${CMAKE_BINARY_DIR})
set_tests_properties(release:arm64-same-bytes-twice PROPERTIES LABELS release
  TIMEOUT 1800 FIXTURES_REQUIRED release_arm64)
brindlefetch_case_run(brindlefetch_program_tests release-deb-arm64 release
  FILTER ${release_filter}
  ENVIRONMENT
    BRINDLEFETCH_PROGRAM=${release_dir}/deb-arm64/unpacked/usr/bin/brindlefetch
    BRINDLEFETCH_TIMEOUT_SCALE=2 ${nginx_env}
  FIXTURES release_arm64 ${nginx_fixture})
