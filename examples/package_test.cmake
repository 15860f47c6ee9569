# The package TessalineDB from an install tree alone: installs the component
# db_dev of BUILD_DIR into WORK_DIR/prefix, checks that the layer's internals
# stay out of it, configures SOURCE_DIR against it, builds the example and
# runs its usage line.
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

set(include ${prefix}/include/tessaline/src/db)
foreach(public sql_db.h records.h metadata_info.h sql.h)
  if(NOT EXISTS ${include}/${public})
    message(FATAL_ERROR "public header ${public} not installed")
  endif()
endforeach()
foreach(internal journal.h journal_texts.h schema.h schema_statements.h mysql_driver.h
                 odbc_driver.h connectors.h freetds_conf.h store_settings.h)
  if(EXISTS ${include}/${internal})
    message(FATAL_ERROR "internal header ${internal} installed")
  endif()
endforeach()
file(GLOB_RECURSE config ${prefix}/*/TessalineDBConfig.cmake)
if(NOT config)
  message(FATAL_ERROR "no TessalineDBConfig.cmake under ${prefix}")
endif()

set(configure ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build
              -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release)
if(GENERATOR)
  list(APPEND configure -G ${GENERATOR})
endif()
if(CXX_COMPILER)
  list(APPEND configure -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
endif()
if(COMPILER_LAUNCHER)
  list(APPEND configure -DCMAKE_CXX_COMPILER_LAUNCHER=${COMPILER_LAUNCHER})
endif()
run(${configure})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)

# Without arguments the program answers its usage line with status 2.
execute_process(COMMAND ${WORK_DIR}/build/list_tiers_agents RESULT_VARIABLE rc
                ERROR_VARIABLE err)
if(NOT rc EQUAL 2 OR NOT err MATCHES "usage: DB_PASS=")
  message(FATAL_ERROR "unexpected answer (${rc}): ${err}")
endif()
message(STATUS "the example builds and runs against the installed package")
