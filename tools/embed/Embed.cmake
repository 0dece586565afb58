# ostrel_embed_templates(<out-var> NAMESPACE <ns> FUNCTION <fn>)
# Generates, from every .tmpl and .jsonnet file below the current source
# directory, a .cc in the build tree defining `const embedfs::FileSystem&
# <ns>::<fn>()`, and sets <out-var> to its path for the package's SOURCES.
# Adding a template is adding a file: the glob reruns at build time.
include_guard(GLOBAL)

function(ostrel_embed_templates out)
  cmake_parse_arguments(E "" "NAMESPACE;FUNCTION" "" ${ARGN})
  file(GLOB_RECURSE _templates CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.tmpl ${CMAKE_CURRENT_SOURCE_DIR}/*.jsonnet)
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/embedded_templates.cc)
  add_custom_command(
    OUTPUT ${_out}
    COMMAND tools_embed ${CMAKE_CURRENT_SOURCE_DIR} ${_out} ${E_NAMESPACE} ${E_FUNCTION}
    DEPENDS tools_embed ${_templates}
    COMMENT "Embedding the templates of ${CMAKE_CURRENT_SOURCE_DIR}"
    VERBATIM)
  set(${out} ${_out} PARENT_SCOPE)
endfunction()
