# The stand-in platform: wrapper library, CoreCLR stand-in, emulated interop assembly, siblings.
set(STANDIN_RUNTIME_DIR ${STAGE}/runtime/netcore8.0)
set(STANDIN_ASSEMBLY_DIR ${STAGE}/assemblies/diagram)

add_library(standin_wrapper SHARED ${CMAKE_SOURCE_DIR}/standin/wrapper/coreclrwrap.cpp)
target_link_libraries(standin_wrapper PRIVATE ${CMAKE_DL_LIBS})
set_target_properties(standin_wrapper PROPERTIES OUTPUT_NAME brivex.embed.coreclrwrap
  LIBRARY_OUTPUT_DIRECTORY ${STANDIN_RUNTIME_DIR} CXX_VISIBILITY_PRESET hidden)

# A wrapper that lacks one of its functions, for the start-up failure tests.
add_library(standin_wrapper_nosym SHARED ${CMAKE_SOURCE_DIR}/standin/wrapper/coreclrwrap.cpp)
target_compile_definitions(standin_wrapper_nosym PRIVATE STANDIN_WITHOUT_SHUTDOWN=1)
target_link_libraries(standin_wrapper_nosym PRIVATE ${CMAKE_DL_LIBS})
set_target_properties(standin_wrapper_nosym PROPERTIES OUTPUT_NAME brivex.embed.coreclrwrap
  LIBRARY_OUTPUT_DIRECTORY ${STAGE}/fixtures/nosym/netcore8.0 CXX_VISIBILITY_PRESET hidden)

file(GLOB STANDIN_CLR_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/standin/clr/*.cpp)
add_library(standin_clr SHARED ${STANDIN_CLR_SOURCES})
target_include_directories(standin_clr PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(standin_clr PRIVATE ${CMAKE_DL_LIBS})
set_target_properties(standin_clr PROPERTIES OUTPUT_NAME coreclr
  LIBRARY_OUTPUT_DIRECTORY ${STANDIN_RUNTIME_DIR} CXX_VISIBILITY_PRESET hidden)
# The stand-in is loaded into the product's process: it exports its control names and nothing else.
target_link_options(standin_clr PRIVATE -Wl,--version-script=${CMAKE_SOURCE_DIR}/standin/exports.map)
add_custom_command(TARGET standin_clr POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:standin_clr> ${STAGE}/fixtures/nosym/netcore8.0/
  VERBATIM)

# Its generated files, compiled sixteen to a unit as the product's are, over a precompiled header
# of the headers they all include, in a target of their own: the hand-written files are compiled
# as they would be alone. The stand-in's code is part of every call a benchmark counts, so a unit
# is compiled to the code its files made one by one: with the product's unit inlining bound
# (cmake/generator.cmake), and without merging identical functions, which in a unit finds the same
# entry point of many elements and turns all but one into a jump to it.
add_library(standin_units OBJECT ${BRIVEX_GEN_STANDIN_SOURCES})
add_dependencies(standin_units brivex_generate)
target_precompile_headers(standin_units PRIVATE
  ${CMAKE_SOURCE_DIR}/standin/assembly/class_support.h
  ${CMAKE_SOURCE_DIR}/standin/assembly/siapi_generic.h
  ${CMAKE_SOURCE_DIR}/standin/assembly/enum_wrappers.h)
target_compile_options(standin_units PRIVATE ${BRIVEX_UNIT_INLINING} -fno-ipa-icf)
target_include_directories(standin_units PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/standin/assembly ${BRIVEX_GEN_DIR})
set_target_properties(standin_units PROPERTIES CXX_VISIBILITY_PRESET hidden)

file(GLOB STANDIN_ASSEMBLY_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/standin/assembly/*.cpp)
add_library(standin_objects OBJECT ${STANDIN_ASSEMBLY_SOURCES})
target_include_directories(standin_objects PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/standin/assembly)
set_target_properties(standin_objects PROPERTIES CXX_VISIBILITY_PRESET hidden)
# The hand-written files first: of the library code both parts compile (templates of the standard
# library), the linker keeps the first copy it meets, and their static objects are made first.
add_library(standin_assembly SHARED $<TARGET_OBJECTS:standin_objects> $<TARGET_OBJECTS:standin_units>)
target_link_options(standin_assembly PRIVATE -Wl,--version-script=${CMAKE_SOURCE_DIR}/standin/exports.map)
set_target_properties(standin_assembly PROPERTIES OUTPUT_NAME WrpInterop.Brivex.Diagram PREFIX ""
  LIBRARY_OUTPUT_DIRECTORY ${STANDIN_ASSEMBLY_DIR} CXX_VISIBILITY_PRESET hidden)

foreach(_tag ${BRIVEX_PY_TAGS})
  foreach(_sib mirvane zellom tamlin)
    set(_t standin_${_sib}_py${_tag})
    add_library(${_t} MODULE ${CMAKE_SOURCE_DIR}/standin/siblings/${_sib}.cpp)
    target_include_directories(${_t} PRIVATE ${CMAKE_SOURCE_DIR} ${BRIVEX_PY_${_tag}_INCLUDE})
    target_link_libraries(${_t} PRIVATE ${CMAKE_DL_LIBS})
    set_target_properties(${_t} PROPERTIES
      OUTPUT_NAME ${_sib} PREFIX "" SUFFIX ${BRIVEX_PY_${_tag}_SUFFIX}
      LIBRARY_OUTPUT_DIRECTORY ${STAGE}/py${BRIVEX_PY_${_tag}_VERSION}/brivex)
  endforeach()
endforeach()
