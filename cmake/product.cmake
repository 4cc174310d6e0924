# The product: brivex.diagram, one extension module per interpreter.
file(GLOB BRIVEX_HOST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/runtime/host/*.cpp)
add_library(brivex_host STATIC ${BRIVEX_HOST_SOURCES})
target_include_directories(brivex_host PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(brivex_host PUBLIC ${CMAKE_DL_LIBS})

file(GLOB BRIVEX_PRODUCT_SOURCES CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/runtime/base/*.cpp
     ${CMAKE_SOURCE_DIR}/runtime/marshal/*.cpp
     ${CMAKE_SOURCE_DIR}/runtime/core/*.cpp
     ${CMAKE_SOURCE_DIR}/interop/*.cpp
     ${CMAKE_SOURCE_DIR}/families/*.cpp
     ${CMAKE_SOURCE_DIR}/module/*.cpp)
# The one C source: what C++ cannot include of one interpreter's internal headers.
list(APPEND BRIVEX_PRODUCT_SOURCES ${CMAKE_SOURCE_DIR}/runtime/compat_pending.c)
set_source_files_properties(${CMAKE_SOURCE_DIR}/runtime/compat_pending.c PROPERTIES SKIP_PRECOMPILE_HEADERS ON)

foreach(_tag ${BRIVEX_PY_TAGS})
  set(_t diagram_py${_tag})
  add_library(${_t} MODULE ${BRIVEX_PRODUCT_SOURCES} ${BRIVEX_GEN_PRODUCT_SOURCES})
  add_dependencies(${_t} brivex_generate)
  target_include_directories(${_t} PRIVATE ${CMAKE_SOURCE_DIR} ${BRIVEX_GEN_DIR} ${BRIVEX_PY_${_tag}_INCLUDE})
  target_precompile_headers(${_t} PRIVATE ${CMAKE_SOURCE_DIR}/runtime/pch.h)
  target_compile_options(${_t} PRIVATE ${BRIVEX_UNIT_INLINING})
  target_link_libraries(${_t} PRIVATE brivex_host)
  # Nothing outside the module replaces its functions: calls among them go direct, not through
  # the procedure linkage table.
  target_link_options(${_t} PRIVATE -Wl,-Bsymbolic-functions)
  # Every frame of the module names its own personality routine (interop/thread_parking.cpp), which
  # parks a thread the interpreter ends in it and hands everything else to the C++ runtime's.
  target_link_options(${_t} PRIVATE -Wl,--wrap=__gxx_personality_v0)
  set_target_properties(${_t} PROPERTIES
    OUTPUT_NAME diagram PREFIX "" SUFFIX ${BRIVEX_PY_${_tag}_SUFFIX}
    LIBRARY_OUTPUT_DIRECTORY ${STAGE}/py${BRIVEX_PY_${_tag}_VERSION}/brivex)
  list(APPEND BRIVEX_ALL_MODULES ${_t})
endforeach()
