# ZEL_DISTRIBUTION_FLAGS: compile and link with the flags Debian builds its
# packages with, from dpkg-buildflags: optimisation and debug information,
# -D_FORTIFY_SOURCE=2, the stack protector, -Wformat -Werror=format-security,
# and with hardening=+all also -z now (bindnow), stack-clash protection and
# control-flow protection. DEB_BUILD_MAINT_OPTIONS and the DEB_*FLAGS_*
# variables in the environment change them as they do for any Debian build.
find_program(ZEL_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
if(DEFINED ENV{DEB_BUILD_MAINT_OPTIONS})
  set(zel_maint_options "$ENV{DEB_BUILD_MAINT_OPTIONS}")
else()
  set(zel_maint_options "hardening=+all")
endif()
# zel_buildflags(KIND VARIABLE): the flags of KIND (CFLAGS, ...) as a list.
function(zel_buildflags kind variable)
  # -ffile-prefix-map maps the current folder: the source root, as for a
  # package built from it.
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env "DEB_BUILD_MAINT_OPTIONS=${zel_maint_options}"
      ${ZEL_DPKG_BUILDFLAGS} --get ${kind}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE flags
    OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(${variable} ${flags} PARENT_SCOPE)
endfunction()
zel_buildflags(CPPFLAGS zel_cppflags)
zel_buildflags(CFLAGS zel_cflags)
zel_buildflags(CXXFLAGS zel_cxxflags)
zel_buildflags(LDFLAGS zel_ldflags)
add_compile_options(${zel_cppflags}
  "$<$<COMPILE_LANGUAGE:C>:${zel_cflags}>"
  "$<$<COMPILE_LANGUAGE:CXX>:${zel_cxxflags}>")
add_link_options(${zel_ldflags})
message(STATUS "Distribution flags (${zel_maint_options}): ${zel_cppflags} ${zel_cxxflags}; "
  "linking: ${zel_ldflags}")
