# brindlefetch_auto_option(NAME DOC): a setting that is ON, OFF or AUTO, the
# default. AUTO stands for ON, except in the sanitizer and fuzzer builds
# (BRINDLEFETCH_SANITIZE, BRINDLEFETCH_FUZZ), whose own run-time libraries
# mix with none of these settings. It is worked out again on every configure,
# so that a build directory reconfigured with other settings (the sanitizer
# turned on, say) follows them; ON or OFF given by the user stays as given.
# Sets NAME_ENABLED (ON or OFF) in the caller's scope.
function(brindlefetch_auto_option name doc)
  set(auto ON)
  if(BRINDLEFETCH_SANITIZE OR BRINDLEFETCH_FUZZ)
    set(auto OFF)
  endif()
  # The help text is set again each time: it says what AUTO is in this build.
  set(${name} AUTO CACHE STRING "")
  set_property(CACHE ${name} PROPERTY STRINGS AUTO ON OFF)
  set_property(CACHE ${name} PROPERTY HELPSTRING
               "${doc} (ON, OFF, or AUTO: ${auto} in this build)")
  string(TOUPPER "${${name}}" value)
  if(value STREQUAL "AUTO")
    set(${name}_ENABLED ${auto} PARENT_SCOPE)
  elseif(value MATCHES "^(ON|YES|TRUE|Y|1|OFF|NO|FALSE|N|0)$")
    set(${name}_ENABLED ${value} PARENT_SCOPE)
  else()
    message(FATAL_ERROR "${name} is '${${name}}': give ON, OFF or AUTO")
  endif()
endfunction()
