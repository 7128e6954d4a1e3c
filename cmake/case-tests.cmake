# What CTest reads before the lanes' cases (cmake/test-matrix.cmake writes
# the calls into the build's case-tests.cmake, after the lists of cases).
#
# brindlefetch_case_tests(NAME LIST KEEP DROP DIR ENVIRONMENT REQUIRES
#                         COMMAND...)
# One test NAME:Suite.Case for each case of the list LIST that matches the
# regular expression KEEP and not DROP: COMMAND with a filter of that case,
# in DIR. Its label is NAME up to a '-' (release-arm64: release). A case the
# test program lacks runs nothing there, and fails.
function(brindlefetch_case_tests name list keep drop dir environment requires)
  string(REGEX REPLACE "-.*" "" label ${name})
  foreach(case IN LISTS ${list})
    if(case MATCHES "${keep}" AND NOT case MATCHES "${drop}")
      add_test(${name}:${case} ${ARGN} --gtest_filter=${case}
               --gtest_also_run_disabled_tests)
      set_tests_properties(${name}:${case} PROPERTIES LABELS ${label}
        TIMEOUT 600 WORKING_DIRECTORY ${dir} ENVIRONMENT "${environment}"
        FIXTURES_REQUIRED "${requires}"
        SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==]
        FAIL_REGULAR_EXPRESSION [==[ 0 tests from 0 test suites ran]==])
    endif()
  endforeach()
endfunction()
