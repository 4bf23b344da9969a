# orvix_add_tests(<name> LIBS <targets...>)
# Builds every tests/*.cpp of the calling folder into one GoogleTest program and registers it with CTest in
# shards: GoogleTest splits the cases among the shards, so a program starts a few times instead of once per case
# (a sanitized start costs most of a second, which made up a large part of a run on a small machine).
function(orvix_add_tests name)
  if(NOT ORVIX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
  if(NOT test_sources)
    return()
  endif()
  add_executable(${name} ${test_sources})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  # A folder's tests see its private headers; everyone else reaches a library through its include/ folder.
  if(IS_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/src")
    target_include_directories(${name} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
  endif()
  set(shards 8)
  math(EXPR last "${shards} - 1")
  foreach(shard RANGE ${last})
    add_test(NAME ${name}.${shard} COMMAND ${name})
    set_tests_properties(${name}.${shard} PROPERTIES TIMEOUT 600
                         ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${shard}")
  endforeach()
endfunction()

# orvix_add_plugin(<target> NAME <file name> SOURCES <sources...> EXPORTS <version script> [LIBS <targets...>]
#                  [INCLUDES <dirs...>] [FILES <files...>])
# Builds an extension library NAME + ".so" beside the server program. It exports only what its version script
# names (the static helper code it links stays hidden), and the files beside it (manifest, schema, texts) are
# copied whenever they change, not only when the library is linked again. The server is built with it.
function(orvix_add_plugin target)
  cmake_parse_arguments(ARG "" "NAME;EXPORTS" "SOURCES;LIBS;INCLUDES;FILES" ${ARGN})
  set(dir "${CMAKE_BINARY_DIR}/bin")
  add_library(${target} MODULE ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${ARG_INCLUDES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
  target_link_options(${target} PRIVATE -Wl,--no-undefined "-Wl,--version-script=${ARG_EXPORTS}")
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".so" OUTPUT_NAME "${ARG_NAME}"
                                             LIBRARY_OUTPUT_DIRECTORY "${dir}" LINK_DEPENDS "${ARG_EXPORTS}"
                                             BUILD_RPATH_USE_ORIGIN ON)
  set(copies)
  foreach(file ${ARG_FILES})
    get_filename_component(file_name "${file}" NAME)
    add_custom_command(OUTPUT "${dir}/${file_name}"
      COMMAND ${CMAKE_COMMAND} -E copy_if_different "${file}" "${dir}/${file_name}"
      DEPENDS "${file}")
    list(APPEND copies "${dir}/${file_name}")
  endforeach()
  if(copies)
    add_custom_target(${target}_files DEPENDS ${copies})
    add_dependencies(${target} ${target}_files)
  endif()
  if(TARGET OrvixSrv)
    add_dependencies(OrvixSrv ${target})
  endif()
endfunction()
