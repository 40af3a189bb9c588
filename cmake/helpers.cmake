# The helper programs copied to SSH hosts (dunvikai-mcp, office-mcp): fully
# static, so that a host needs nothing but its kernel. Each lands in
# ${KD_HELPERS_OUT}/<name>-helpers/<name>-<target triple>, stripped.
set(KD_HELPERS_OUT ${PROJECT_BINARY_DIR} CACHE PATH "Folder that receives the <name>-helpers folders")

set(KD_HELPER_TRIPLE "")
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|aarch64)$")
  set(KD_HELPER_TRIPLE ${CMAKE_SYSTEM_PROCESSOR}-unknown-linux-gnu)
endif()

# libcurl and what Debian built it with, as static archives of the target's
# multiarch folder. GSS-API, LDAP and RTMP have none: curl_unused_backends.c.
set(KD_HELPER_ARCHIVES curl nghttp2 psl idn2 unistring ssh2 ssl crypto zstd brotlidec brotlicommon z)
set(KD_HELPER_LIBS "")
foreach(a IN LISTS KD_HELPER_ARCHIVES)
  find_library(KD_STATIC_${a} NAMES lib${a}.a
    PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} /usr/${CMAKE_LIBRARY_ARCHITECTURE}/lib NO_DEFAULT_PATH)
  if(NOT KD_STATIC_${a})
    message(FATAL_ERROR "lib${a}.a for ${CMAKE_LIBRARY_ARCHITECTURE} is missing (scripts/install-deps installs it)")
  endif()
  list(APPEND KD_HELPER_LIBS ${KD_STATIC_${a}})
endforeach()

# kd_static_helper(target name [CURL])
# CURL: the program speaks HTTP; libcurl and its archives are linked in.
function(kd_static_helper target name)
  cmake_parse_arguments(A "CURL" "" "" ${ARGN})
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src/lib/static_nss.cpp)
  if(A_CURL)
    # The linked loader defines curl_api() here, so the desktop's dlopen loader
    # in kd_http is never pulled from its archive.
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src/lib/curl_linked.cpp
                                     ${PROJECT_SOURCE_DIR}/src/lib/curl_unused_backends.c)
    target_link_libraries(${target} PRIVATE ${KD_HELPER_LIBS} ${CMAKE_DL_LIBS})
  endif()
  target_link_options(${target} PRIVATE -static -Wl,--gc-sections)
  if(KD_HELPER_TRIPLE)
    set(dir ${KD_HELPERS_OUT}/${name}-helpers)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
      COMMAND ${CMAKE_STRIP} -o ${dir}/${name}-${KD_HELPER_TRIPLE} $<TARGET_FILE:${target}>)
  endif()
endfunction()
