# Joins a page from its skeleton: each line of the skeleton that reads exactly
# "<!-- include FILE -->" is replaced by the bytes of FILE (a path relative to the skeleton's
# folder), everything else is copied as it is. The main page (frontend/main-page/index.html)
# keeps its style and its script in files of their own this way; the script's files are pieces
# of the one function the skeleton opens and closes, joined in the skeleton's order.
#
#   cmake -DPAGE=SKELETON.html -DOUTPUT=JOINED.html -P join_page.cmake
#
# The output is rewritten only when its bytes change. CMakeLists.txt reads the same include
# lines (velmora_page_includes below) for the build's dependencies.

# The files the skeleton PAGE includes, as absolute paths in their order, in OUT_VAR.
function(velmora_page_includes PAGE OUT_VAR)
  get_filename_component(folder "${PAGE}" DIRECTORY)
  file(STRINGS "${PAGE}" lines REGEX "^<!-- include [^ ]+ -->$")
  set(files "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^<!-- include ([^ ]+) -->$" "\\1" name "${line}")
    list(APPEND files "${folder}/${name}")
  endforeach()
  set(${OUT_VAR} "${files}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_minimum_required(VERSION 3.25)
  if(NOT PAGE OR NOT OUTPUT)
    message(FATAL_ERROR "usage: cmake -DPAGE=SKELETON.html -DOUTPUT=JOINED.html -P join_page.cmake")
  endif()
  get_filename_component(folder "${PAGE}" DIRECTORY)
  # Read whole and cut at the include lines: the texts hold semicolons and backslashes, which
  # a CMake list of lines would not keep.
  file(READ "${PAGE}" rest)
  set(joined "")
  while(TRUE)
    string(REGEX MATCH "(^|\n)<!-- include [^ \n]+ -->\n" found "${rest}")
    if(found STREQUAL "")
      break()
    endif()
    string(FIND "${rest}" "${found}" at)
    # The newline before the include line belongs to the text before it.
    if(found MATCHES "^\n")
      math(EXPR at "${at} + 1")
      string(SUBSTRING "${found}" 1 -1 found)
    endif()
    string(SUBSTRING "${rest}" 0 ${at} before)
    string(REGEX REPLACE "^<!-- include ([^ \n]+) -->\n$" "\\1" name "${found}")
    if(NOT EXISTS "${folder}/${name}")
      message(FATAL_ERROR "join_page: ${PAGE} includes ${name}, which does not exist")
    endif()
    file(READ "${folder}/${name}" included)
    string(APPEND joined "${before}${included}")
    string(LENGTH "${found}" length)
    math(EXPR at "${at} + ${length}")
    string(SUBSTRING "${rest}" ${at} -1 rest)
  endwhile()
  string(APPEND joined "${rest}")

  set(old "")
  if(EXISTS "${OUTPUT}")
    file(READ "${OUTPUT}" old)
  endif()
  if(NOT old STREQUAL joined)
    file(WRITE "${OUTPUT}" "${joined}")
  endif()
endif()
