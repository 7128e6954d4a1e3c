# cmake -DPROGRAM=FILE -P plain-posix-imports.cmake: fails when PROGRAM, a
# build on the plain POSIX ways, asks the C library for a call that only
# Linux has.
execute_process(COMMAND nm -D --undefined-only ${PROGRAM}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm ${PROGRAM}: status ${status}")
endif()
set(found)
foreach(name recvmmsg mremap madvise accept4 pipe2)
  if(symbols MATCHES " ${name}(@|\n)")
    list(APPEND found ${name})
  endif()
endforeach()
if(found)
  message(FATAL_ERROR "${PROGRAM} still calls: ${found}")
endif()
