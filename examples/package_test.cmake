# The package TessalineDB from an install tree alone: installs the component
# db_dev of BUILD_DIR into WORK_DIR/prefix, checks that the headers sit under
# include/tessaline and the layer's internals stay out of it, compiles each
# installed header on its own against the prefix, configures SOURCE_DIR
# against it, builds the example and runs its usage line.
#
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... [-DGENERATOR=...]
#         [-DCXX_COMPILER=...] [-DCOMPILER_LAUNCHER=...] -P package_test.cmake
cmake_minimum_required(VERSION 3.25)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(run_output "${out}${err}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --component db_dev --prefix ${prefix})

# The headers sit under include/tessaline, as <tessaline/db/...> and
# <tessaline/platform/...>, and only the public ones.
set(include ${prefix}/include/tessaline)
if(EXISTS ${include}/src)
  message(FATAL_ERROR "headers installed under ${include}/src")
endif()
foreach(public db/sql_db.h db/records.h db/metadata_info.h db/conn_settings.h platform/log.h
               platform/error_codes.h platform/result.h)
  if(NOT EXISTS ${include}/${public})
    message(FATAL_ERROR "public header ${public} not installed")
  endif()
endforeach()
foreach(internal db/sql.h db/sql_db_state.h db/driver.h db/pool.h db/scan.h db/null_time.h
                 db/journal.h db/journal_texts.h db/schema.h db/schema_statements.h
                 db/mysql_driver.h db/odbc_driver.h db/connectors.h db/freetds_conf.h
                 db/store_settings.h platform/settings_catalog.h)
  if(EXISTS ${include}/${internal})
    message(FATAL_ERROR "internal header ${internal} installed")
  endif()
endforeach()
file(GLOB_RECURSE config ${prefix}/*/TessalineDBConfig.cmake)
if(NOT config)
  message(FATAL_ERROR "no TessalineDBConfig.cmake under ${prefix}")
endif()

# The install refuses a public header that includes one left out of the set,
# before it writes anything.
get_filename_component(project_root ${SOURCE_DIR} DIRECTORY)
execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE=${project_root}/src
                        -DDESTINATION=${WORK_DIR}/refused -DHEADERS=db/sql_db.h
                        -P ${project_root}/src/db/cmake/install_headers.cmake
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(rc EQUAL 0 OR NOT err MATCHES "db/sql_db.h includes \"src/db/records.h\", which is not installed"
   OR EXISTS ${WORK_DIR}/refused)
  message(FATAL_ERROR "a header set that is not closed was installed (${rc}): ${err}")
endif()

function(configure source binary)
  set(command ${CMAKE_COMMAND} -S ${source} -B ${binary} -DCMAKE_PREFIX_PATH=${prefix}
              -DCMAKE_BUILD_TYPE=Release)
  if(GENERATOR)
    list(APPEND command -G ${GENERATOR})
  endif()
  if(CXX_COMPILER)
    list(APPEND command -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
  endif()
  if(COMPILER_LAUNCHER)
    list(APPEND command -DCMAKE_CXX_COMPILER_LAUNCHER=${COMPILER_LAUNCHER})
  endif()
  run(${command})
  run(${CMAKE_COMMAND} --build ${binary})
endfunction()

# Each installed header compiles on its own (twice, for its guard) from the
# prefix alone: an include of something not installed, or of a header that
# is only found in the project's tree, fails here.
file(GLOB_RECURSE headers RELATIVE ${include} ${include}/*)
set(alone ${WORK_DIR}/headers_alone)
set(units)
foreach(header IN LISTS headers)
  file(STRINGS ${include}/${header} quoted REGEX "^#include \"")
  if(quoted)
    message(FATAL_ERROR "${header} keeps a quoted include: ${quoted}")
  endif()
  string(MAKE_C_IDENTIFIER ${header} unit)
  file(WRITE ${alone}/${unit}.cc
       "#include <tessaline/${header}>\n#include <tessaline/${header}>\n")
  list(APPEND units ${unit}.cc)
endforeach()
list(JOIN units " " units)
file(WRITE ${alone}/CMakeLists.txt "cmake_minimum_required(VERSION 3.25)
project(headers_alone LANGUAGES CXX)
find_package(TessalineDB 1 REQUIRED)
add_library(headers_alone OBJECT ${units})
target_link_libraries(headers_alone PRIVATE TessalineDB::db)
")
configure(${alone} ${WORK_DIR}/headers_alone_build)

configure(${SOURCE_DIR} ${WORK_DIR}/build)

# Without arguments the program answers its usage line with status 2.
execute_process(COMMAND ${WORK_DIR}/build/list_tiers_agents RESULT_VARIABLE rc
                ERROR_VARIABLE err)
if(NOT rc EQUAL 2 OR NOT err MATCHES "usage: DB_PASS=")
  message(FATAL_ERROR "unexpected answer (${rc}): ${err}")
endif()
message(STATUS "the example builds and runs against the installed package")
