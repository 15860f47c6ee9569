# Installs the public headers of the package under a path of its own.
#
# Inside the project every header is included by its path in the source tree
# ("src/db/sql_db.h"); an installed consumer includes <tessaline/db/sql_db.h>.
# Each header of HEADERS (paths below SOURCE, e.g. db/sql_db.h) is copied to
# DESTINATION/<path> with its "src/..." includes rewritten to <tessaline/...>.
# A header that includes a project header outside HEADERS stops the install:
# the installed copy could not be compiled from the prefix.
#
#   cmake -DSOURCE=<repo>/src -DDESTINATION=<prefix>/include/tessaline
#         -DHEADERS=db/sql_db.h,db/records.h,... -P install_headers.cmake
# or, from install(CODE), the same three variables set before include().
cmake_minimum_required(VERSION 3.25)

foreach(var SOURCE DESTINATION HEADERS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "install_headers: ${var} is not set")
  endif()
endforeach()
# A command line passes the list with commas.
string(REPLACE "," ";" HEADERS "${HEADERS}")

# Checked first, so that a refused set installs nothing.
set(bad)
foreach(header IN LISTS HEADERS)
  file(READ ${SOURCE}/${header} text)
  # Every quoted include of a public header names another public header.
  string(REGEX MATCHALL "#include \"[^\"]+\"" includes "${text}")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "#include \"([^\"]+)\"" "\\1" target "${line}")
    string(REGEX REPLACE "^src/" "" inside "${target}")
    if(NOT target MATCHES "^src/" OR NOT inside IN_LIST HEADERS)
      list(APPEND bad "${header} includes \"${target}\", which is not installed")
    endif()
  endforeach()
endforeach()
if(bad)
  list(JOIN bad "\n  " bad)
  message(FATAL_ERROR "public headers include internal ones:\n  ${bad}")
endif()

foreach(header IN LISTS HEADERS)
  file(READ ${SOURCE}/${header} text)
  string(REGEX REPLACE "#include \"src/([^\"]+)\"" "#include <tessaline/\\1>" text "${text}")
  set(out ${DESTINATION}/${header})
  # An unchanged copy keeps its time, so consumers do not rebuild.
  set(old "")
  if(EXISTS ${out})
    file(READ ${out} old)
  endif()
  if(old STREQUAL text)
    message(STATUS "Up-to-date: ${out}")
  else()
    message(STATUS "Installing: ${out}")
    file(WRITE ${out} "${text}")
  endif()
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES ${out})
endforeach()
