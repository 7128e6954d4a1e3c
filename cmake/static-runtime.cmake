# The C++ runtime and libgcc linked into the program itself (on by default
# for GCC and Clang on Linux and other POSIX systems): one file that runs on
# any system with a compatible C library, and a quicker start, since the
# dynamic loader no longer maps, relocates and initialises libstdc++ and
# libgcc_s on every run. The Windows programs are linked statically by their
# toolchain file (cmake/cross.cmake) whatever this says.
#
# A distribution's package turns it off (debian/rules does), so that the
# distribution's security updates of libstdc++ reach the program.
#
# Only the program is linked so: the tests link GoogleTest's shared library,
# which brings its own libstdc++, and two copies of the C++ runtime in one
# process do not mix. ON, OFF or AUTO (the default, worked out on every
# configure): on, except in the sanitizer and fuzzing builds, whose run-time
# libraries stand in for parts of it (operator new and delete).
include(CheckLinkerFlag)
include(${CMAKE_CURRENT_LIST_DIR}/auto-option.cmake)

brindlefetch_auto_option(BRINDLEFETCH_STATIC_RUNTIME
  "Link the C++ runtime and libgcc into the program (-static-libstdc++ -static-libgcc)")

# brindlefetch_static_runtime(TARGET): links TARGET with the static runtime
# when the option is on and the linker takes the flags.
function(brindlefetch_static_runtime target)
  if(NOT BRINDLEFETCH_STATIC_RUNTIME_ENABLED OR WIN32)
    return()
  endif()
  foreach(flag -static-libstdc++ -static-libgcc)
    string(MAKE_C_IDENTIFIER "BRINDLEFETCH_HAS${flag}" var)
    check_linker_flag(CXX ${flag} ${var})
    if(${var})
      target_link_options(${target} PRIVATE ${flag})
      message(STATUS "Static C++ runtime for ${target}: ${flag}")
    endif()
  endforeach()
endfunction()
