# cmake -DPROGRAM=FILE -DPATTERNS=A.*:B.c -P cases-exist.cmake: fails,
# naming it, when a pattern of PATTERNS (the positive part of a gtest
# filter) matches no case of the GoogleTest program PROGRAM.
string(REPLACE ":" ";" patterns "${PATTERNS}")
set(missing)
foreach(pattern IN LISTS patterns)
  execute_process(COMMAND ${PROGRAM} --gtest_list_tests
                          --gtest_filter=${pattern}
                  OUTPUT_VARIABLE listed RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT listed MATCHES "\n  ")
    list(APPEND missing ${pattern})
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "no case matches: ${missing}")
endif()
