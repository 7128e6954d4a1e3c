# Hardened builds: the protections the toolchain offers, each one checked
# before it is used. BRINDLEFETCH_HARDEN is ON, OFF or AUTO (the default): on,
# except in the sanitizer and fuzzer builds, whose own instrumentation does
# not mix with these (the fortified C library calls hide accesses from
# AddressSanitizer). AUTO is worked out on every configure, so a build
# directory reconfigured with the sanitizer on drops these flags.
#
# Linux (GCC, Clang): stack protector, fortified C library calls (level 3,
# else 2; only where the compiler optimises), stack clash protection,
# control-flow protection on x86, branch protection (return addresses
# signed, branch targets marked) on aarch64, a position-independent executable and
# read-only relocations bound at start-up (RELRO and BIND_NOW).
# Windows (MinGW): address space layout randomisation (--dynamicbase, and
# --high-entropy-va for 64 bits), data execution prevention (--nxcompat), the
# stack protector and fortified C library calls (MinGW-w64's own, level 2 at
# most, whose checks live in GCC's libssp).
#
# Flags that the compiler or linker reject are left out with a message, never
# assumed. scripts/release-test.sh checks the result on the built programs.
include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckLinkerFlag)
include(CheckPIESupported)
include(CMakePushCheckState)
include(${CMAKE_CURRENT_LIST_DIR}/auto-option.cmake)

brindlefetch_auto_option(BRINDLEFETCH_HARDEN
  "Build with the toolchain's hardening flags (stack protector, fortified C library calls, PIE, RELRO/BIND_NOW; ASLR and DEP on Windows)")

if(BRINDLEFETCH_HARDEN_ENABLED)
  set(_brindlefetch_hardened "")

  # _brindlefetch_flag(compile|link FLAG): adds FLAG (for link, in the
  # LINKER:... form) to every compile, or every link of an executable, when
  # the compiler or linker accepts it (and the check's program still links).
  macro(_brindlefetch_flag kind flag)
    string(MAKE_C_IDENTIFIER "BRINDLEFETCH_${kind}${flag}" _var)
    if("${kind}" STREQUAL "link")
      check_linker_flag(CXX "${flag}" ${_var})
    else()
      check_cxx_compiler_flag("${flag}" ${_var})
    endif()
    if(${_var})
      cmake_language(CALL add_${kind}_options ${flag})
      list(APPEND _brindlefetch_hardened "${flag}")
    endif()
  endmacro()

  _brindlefetch_flag(compile -fstack-protector-strong)
  if(WIN32)
    # MinGW's stack protector lives in libssp; the driver does not always
    # name it at link time.
    _brindlefetch_flag(link -fstack-protector-strong)
  endif()

  # Fortified calls need the optimiser (the C library warns without it), so
  # they go to the optimising configurations, and to every configuration
  # when the flags given to CMake optimise themselves (Debian's "None").
  # Level 3 needs the C library's and the compiler's support. The check reads
  # the level the C library settled on: glibc's __USE_FORTIFY_LEVEL,
  # MinGW-w64's __MINGW_FORTIFY_LEVEL (1 or 2); and it links a fortified
  # copy, whose check MinGW takes from libssp.
  set(_fortify "")
  foreach(_level 3 2)
    cmake_push_check_state(RESET)
    set(CMAKE_REQUIRED_FLAGS "-O2 -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=${_level}")
    if(WIN32)
      set(CMAKE_REQUIRED_LIBRARIES ssp)
    endif()
    set(CMAKE_REQUIRED_QUIET ON)
    check_cxx_source_compiles("
      #include <cstring>
      // Each C library defines its own, and an undefined name is 0 here.
      #if __USE_FORTIFY_LEVEL + __MINGW_FORTIFY_LEVEL < ${_level}
      #error no fortify level ${_level}
      #endif
      int main(int argc, char** argv) {
        char copy[16];
        std::memcpy(copy, argv[0], static_cast<std::size_t>(argc));
        return copy[0];
      }"
      BRINDLEFETCH_HAS_FORTIFY_${_level})
    cmake_pop_check_state()
    if(BRINDLEFETCH_HAS_FORTIFY_${_level})
      set(_fortify "-D_FORTIFY_SOURCE=${_level}")
      if(CMAKE_CXX_FLAGS MATCHES "(^| )-O[1-9sz]")
        set(_fortify_when 1)
      else()
        set(_fortify_when "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
      endif()
      add_compile_options("$<${_fortify_when}:-U_FORTIFY_SOURCE>"
                          "$<${_fortify_when}:${_fortify}>")
      if(WIN32)
        # Last on every link line, after the libraries that call into it.
        string(APPEND CMAKE_CXX_STANDARD_LIBRARIES " -lssp")
      endif()
      list(APPEND _brindlefetch_hardened "${_fortify}")
      break()
    endif()
  endforeach()
  if(NOT _fortify)
    message(STATUS "Hardening: no fortified C library calls: the C library "
                   "here offers none that builds")
  endif()

  if(NOT WIN32)
    _brindlefetch_flag(compile -fstack-clash-protection)
    if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86|x86)$")
      _brindlefetch_flag(compile -fcf-protection)
    elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
      _brindlefetch_flag(compile -mbranch-protection=standard)
    endif()

    check_pie_supported(OUTPUT_VARIABLE _pie_output LANGUAGES CXX)
    if(CMAKE_CXX_LINK_PIE_SUPPORTED)
      set(CMAKE_POSITION_INDEPENDENT_CODE ON)
      list(APPEND _brindlefetch_hardened "PIE")
    else()
      message(STATUS "Hardening: no PIE: ${_pie_output}")
    endif()

    _brindlefetch_flag(link "LINKER:-z,relro,-z,now")
  else()
    _brindlefetch_flag(link "LINKER:--dynamicbase")
    _brindlefetch_flag(link "LINKER:--nxcompat")
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
      _brindlefetch_flag(link "LINKER:--high-entropy-va")
    endif()
  endif()

  list(JOIN _brindlefetch_hardened " " _hardened_text)
  message(STATUS "Hardening: ${_hardened_text}")
endif()
