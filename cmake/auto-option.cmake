# brindlefetch_auto_option(NAME DOC): a setting that is ON, OFF or AUTO, the
# default. AUTO stands for ON, except in the sanitizer and fuzzer builds
# (BRINDLEFETCH_SANITIZE, BRINDLEFETCH_FUZZ), whose own run-time libraries
# mix with none of these settings. It is worked out again on every configure,
# so that a build directory reconfigured with other settings (the sanitizer
# turned on, say) follows them; ON or OFF given by the user stays as given.
# Sets NAME_ENABLED (ON or OFF) in the caller's scope.
function(brindlefetch_auto_option name doc)
  if(BRINDLEFETCH_SANITIZE OR BRINDLEFETCH_FUZZ)
    set(auto_value OFF)
  else()
    set(auto_value ON)
  endif()
  set(${name} AUTO CACHE STRING "${doc} (ON, OFF, or AUTO: ${auto_value} in this build)")
  set_property(CACHE ${name} PROPERTY TYPE STRING)
  set_property(CACHE ${name} PROPERTY STRINGS AUTO ON OFF)
  set_property(CACHE ${name} PROPERTY HELPSTRING
               "${doc} (ON, OFF, or AUTO: ${auto_value} in this build)")
  string(TOUPPER "${${name}}" _value)
  if(_value STREQUAL "AUTO")
    set(_enabled ${auto_value})
  elseif(_value MATCHES "^(ON|YES|TRUE|Y|1)$")
    set(_enabled ON)
  elseif(_value MATCHES "^(OFF|NO|FALSE|N|0)$")
    set(_enabled OFF)
  else()
    message(FATAL_ERROR "${name} is '${${name}}': give ON, OFF or AUTO")
  endif()
  set(${name}_ENABLED ${_enabled} PARENT_SCOPE)
endfunction()
