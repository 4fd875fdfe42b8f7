# norv_check_boundaries(<dir>...)
#
# Stops the configuration when a file under one of <dir> reaches into
# another component's internals:
#
#   - "norv/..." names only public headers, those under include/norv/; the
#     library's own sources reach their internal headers by relative paths,
#     which no other directory can use by accident;
#   - "filedock/<component>/internal/..." is for files of that component.
#
# A file that means to reach in (a test of an internal piece) says so on the
# include line with a comment beginning "// internal:".
#
# It also stops it when a file breaks the layering, which no comment excuses:
#
#   - the client library (norv/, include/norv/), the shared code (common/),
#     the tools (tools/) and the tests of the client library and the tools
#     (tests/norv/, tests/tools/) include no header of the service
#     ("filedock/...");
#   - the shared code includes no header of the tools ("tools/...").
include_guard(GLOBAL)

# The directories whose files must not include headers under <prefix>/.
set(NORV_LAYERS_WITHOUT_filedock norv include/norv common tools tests/norv tests/tools)
set(NORV_LAYERS_WITHOUT_tools common)

function(norv_check_boundaries)
  set(globs)
  foreach(dir ${ARGN})
    list(APPEND globs ${PROJECT_SOURCE_DIR}/${dir}/*.h ${PROJECT_SOURCE_DIR}/${dir}/*.cc)
  endforeach()
  file(GLOB_RECURSE files RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS ${globs})
  set(faults)
  set(layer_faults)
  foreach(file ${files})
    file(STRINGS ${PROJECT_SOURCE_DIR}/${file} lines REGEX "^#include \"(norv|filedock|tools)/")
    foreach(line ${lines})
      string(REGEX MATCH "\"([^\"]+)\"" _ "${line}")
      set(header ${CMAKE_MATCH_1})
      string(REGEX MATCH "^[^/]+" top "${header}")
      foreach(dir ${NORV_LAYERS_WITHOUT_${top}})
        if(file MATCHES "^${dir}/")
          list(APPEND layer_faults "${file}: includes ${header} (${dir}/ must not use ${top}/)")
          break()
        endif()
      endforeach()
      if(line MATCHES "// internal:")
        continue()
      endif()
      if(header MATCHES "^norv/")
        if(NOT EXISTS ${PROJECT_SOURCE_DIR}/include/${header})
          list(APPEND faults "${file}: ${header} is not a public header of the library")
        endif()
      elseif(header MATCHES "^(filedock/[^/]+)/(.*/)?internal/")
        string(LENGTH "${CMAKE_MATCH_1}/" prefix_length)
        string(SUBSTRING "${file}" 0 ${prefix_length} file_prefix)
        if(NOT file_prefix STREQUAL "${CMAKE_MATCH_1}/")
          list(APPEND faults "${file}: ${header} is internal to ${CMAKE_MATCH_1}")
        endif()
      endif()
    endforeach()
  endforeach()
  if(layer_faults)
    list(JOIN layer_faults "\n  " text)
    message(FATAL_ERROR "Includes that break the layering (the service builds on the shared "
                        "code and the client library, never the other way):\n  ${text}")
  endif()
  if(faults)
    list(JOIN faults "\n  " text)
    message(FATAL_ERROR "Includes that cross a component's boundary (mark a deliberate one "
                        "with a comment \"// internal: why\" on its line):\n  ${text}")
  endif()
endfunction()
