# ostrel_rest_client(<out-var> NAMESPACE <ns> NAME <what>)
# Generates a REST client from every schema/*.yaml of the current source
# directory with `apigen --rest` into the current binary directory (models.h,
# models_list.h, codec.h, api.h, and per schema file codec_<file>.cc and api_<file>.cc), and
# sets <out-var> to the generated sources for the package's SOURCES.
include_guard(GLOBAL)

function(ostrel_rest_client out)
  cmake_parse_arguments(R "" "NAMESPACE;NAME" "" ${ARGN})
  file(GLOB _schemas CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/schema/*.yaml)
  list(SORT _schemas)
  set(_out ${CMAKE_CURRENT_BINARY_DIR})
  set(_gen ${_out}/models.h ${_out}/models_list.h ${_out}/codec.h ${_out}/api.h ${_out}/client.cc)
  foreach(_s IN LISTS _schemas)
    get_filename_component(_stem ${_s} NAME_WE)
    list(APPEND _gen ${_out}/codec_${_stem}.cc ${_out}/api_${_stem}.cc)
  endforeach()
  file(RELATIVE_PATH _include ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  add_custom_command(
    OUTPUT ${_gen}
    COMMAND apigen --rest ${R_NAMESPACE} --include ${_include} --out ${_out} ${_schemas}
    DEPENDS apigen ${_schemas}
    COMMENT "Generating the ${R_NAME} client from ${_include}/schema"
    VERBATIM)
  list(FILTER _gen INCLUDE REGEX "\\.cc$")
  set(${out} ${_gen} PARENT_SCOPE)
endfunction()
