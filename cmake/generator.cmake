# Runs the binding generator over bindings/ and exposes its outputs to the product and stand-in.
set(BRIVEX_BINDINGS_DIR ${CMAKE_SOURCE_DIR}/bindings CACHE PATH "Folder of the binding descriptions")
file(GLOB_RECURSE BRIVEX_DESCRIPTIONS CONFIGURE_DEPENDS ${BRIVEX_BINDINGS_DIR}/*.desc)
file(GLOB_RECURSE BRIVEX_GENERATOR_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/bindgen/*.py
     ${CMAKE_SOURCE_DIR}/tools/bindgen/templates/*)
set(BRIVEX_GEN_DIR ${CMAKE_BINARY_DIR}/gen)

# The set of descriptions as a file whose time changes only when the set does: a description that
# is removed leaves every remaining input older than the outputs, and the generator must still run.
set(_desc_set "${BRIVEX_DESCRIPTIONS}")
set(_desc_stamp ${CMAKE_BINARY_DIR}/bindings.list)
if(EXISTS ${_desc_stamp})
  file(READ ${_desc_stamp} _old_set)
else()
  set(_old_set "")
endif()
if(NOT _old_set STREQUAL _desc_set)
  file(WRITE ${_desc_stamp} "${_desc_set}")
endif()

execute_process(
  COMMAND ${BRIVEX_GENERATOR_PYTHON} ${CMAKE_SOURCE_DIR}/tools/bindgen/bindgen.py
          --bindings ${BRIVEX_BINDINGS_DIR} --out ${BRIVEX_GEN_DIR} --list
  OUTPUT_VARIABLE _gen_list OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "Binding descriptions rejected:\n${_err}")
endif()
string(REPLACE "\n" ";" _gen_list "${_gen_list}")

# Every generated file is an output; each side compiles only its units, which include its files.
set(BRIVEX_GEN_OUTPUTS "")
set(BRIVEX_GEN_PRODUCT_SOURCES "")
set(BRIVEX_GEN_STANDIN_SOURCES "")
foreach(_f ${_gen_list})
  list(APPEND BRIVEX_GEN_OUTPUTS ${BRIVEX_GEN_DIR}/${_f})
  if(_f MATCHES "^product/units/")
    list(APPEND BRIVEX_GEN_PRODUCT_SOURCES ${BRIVEX_GEN_DIR}/${_f})
  elseif(_f MATCHES "^standin/units/")
    list(APPEND BRIVEX_GEN_STANDIN_SOURCES ${BRIVEX_GEN_DIR}/${_f})
  endif()
endforeach()

# Inlining in a unit as in its files one by one: past a unit size (large-unit-insns) GCC bounds
# what inlining may add to the whole unit, a bound one generated file alone stays below but a unit
# of them reaches; the quiet converters of overload dispatch would stay out of line, and so would
# the stand-in's shared library code its entry points call. Set on the whole product target and on
# the stand-in's target of units, so that their precompiled headers are built with it too (a header
# built without it overrides it). No hand-written file of the product is near the size where it
# matters; the stand-in's hand-written files are (the bound moves the library code they inline), and
# are compiled without it.
set(BRIVEX_UNIT_INLINING --param=large-unit-insns=10000000)

add_custom_command(
  OUTPUT ${BRIVEX_GEN_OUTPUTS}
  COMMAND ${BRIVEX_GENERATOR_PYTHON} ${CMAKE_SOURCE_DIR}/tools/bindgen/bindgen.py
          --bindings ${BRIVEX_BINDINGS_DIR} --out ${BRIVEX_GEN_DIR}
  DEPENDS ${BRIVEX_DESCRIPTIONS} ${BRIVEX_GENERATOR_SOURCES} ${_desc_stamp}
  COMMENT "Generating bindings from descriptions"
  VERBATIM)
add_custom_target(brivex_generate DEPENDS ${BRIVEX_GEN_OUTPUTS})
