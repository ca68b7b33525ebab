# Writes the C source that carries the graph page inside vorlume-server:
# one byte array per file and the table that web_asset_find() searches.
#
#   cmake -DOUT=web_assets_data.c -DASSETS="url|file;..." -DBUILT=1 -P embed.cmake
#
# The content type follows from the file's extension (.html, .js, .css).
# Each array ends in an extra zero byte (so none is empty); the sizes do not
# count it.
cmake_minimum_required(VERSION 3.25)

if(NOT OUT)
  message(FATAL_ERROR "embed.cmake: OUT is required")
endif()

set(arrays "")
set(rows "")
set(i 0)
foreach(entry IN LISTS ASSETS)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 url)
  list(GET parts 1 file)
  get_filename_component(ext "${file}" LAST_EXT)
  if(ext STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(ext STREQUAL ".js")
    set(type "text/javascript; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  else()
    message(FATAL_ERROR "embed.cmake: no content type for ${file}")
  endif()
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # 16 bytes a line keeps the generated file readable in a diff or a pager.
  string(REPEAT "0x..," 16 line)
  string(REGEX REPLACE "(${line})" "\\1\n  " bytes "${bytes}")
  string(APPEND arrays "/* ${url} */\nstatic const unsigned char asset_${i}[] = {\n  ${bytes}0x00};\n\n")
  string(APPEND rows "    {\"${url}\", \"${type}\", asset_${i}, ${size}},\n")
  math(EXPR i "${i} + 1")
endforeach()

if(BUILT)
  set(built 1)
else()
  set(built 0)
endif()

set(text "/* Generated at build time by web/embed.cmake from the graph page's files.\n   Do not edit; do not commit. */\n#include <stddef.h>\n\n#include \"web_assets.h\"\n\n")
string(APPEND text "${arrays}")
string(APPEND text "const struct web_asset web_asset_table[] = {\n${rows}    {NULL, NULL, NULL, 0},\n};\n\n")
string(APPEND text "const int web_asset_page_built = ${built};\n")

# Only touch the output when it changes, so an unchanged page relinks nothing.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
