# Native pieces of the tests: C++ unit tests of the pieces best tested below Python (GoogleTest), run
# by ctest from the build folder, and the shim the Python tests preload to fail one C-API call.
find_package(GTest REQUIRED)
include(GoogleTest)
enable_testing()

add_executable(test_folders ${CMAKE_SOURCE_DIR}/tests/cpp/test_folders.cpp)
target_link_libraries(test_folders PRIVATE brivex_host GTest::gtest_main)
set_target_properties(test_folders PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/cpp)
gtest_discover_tests(test_folders DISCOVERY_MODE PRE_TEST)

# One library for every interpreter: it names no interpreter's headers and finds the C-API by name.
add_library(fail_shim SHARED ${CMAKE_SOURCE_DIR}/tests/native/fail_shim.c)
target_link_libraries(fail_shim PRIVATE ${CMAKE_DL_LIBS})
set_target_properties(fail_shim PROPERTIES OUTPUT_NAME brivex_fail_shim
  LIBRARY_OUTPUT_DIRECTORY ${STAGE}/fixtures/fail_shim)

# Runs Python code under chosen thread states on a thread of its own; every interpreter, as above.
find_package(Threads REQUIRED)
add_library(thread_states SHARED ${CMAKE_SOURCE_DIR}/tests/native/thread_states.c)
target_link_libraries(thread_states PRIVATE Threads::Threads)
set_target_properties(thread_states PROPERTIES OUTPUT_NAME brivex_thread_states
  LIBRARY_OUTPUT_DIRECTORY ${STAGE}/fixtures/thread_states)

# Throws, calls std::terminate and installs a terminate handler of its own, as a C++ library may;
# every interpreter, as above.
add_library(terminate_fixture SHARED ${CMAKE_SOURCE_DIR}/tests/native/terminate.cpp)
set_target_properties(terminate_fixture PROPERTIES OUTPUT_NAME brivex_terminate
  LIBRARY_OUTPUT_DIRECTORY ${STAGE}/fixtures/terminate)

# An embedding host that loads the libpython it is given, runs lives of the interpreter and
# interpreters with a GIL of their own, and holds back a thread's late requests for a pending call;
# every interpreter, as above. Its own names (the requests it holds back, the tests' controls)
# come before the interpreter's in symbol lookup.
add_executable(embed_host ${CMAKE_SOURCE_DIR}/tests/native/embed_host.c)
target_link_libraries(embed_host PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)
set_target_properties(embed_host PROPERTIES ENABLE_EXPORTS ON
  RUNTIME_OUTPUT_DIRECTORY ${STAGE}/fixtures/embed_host)

# A header change that only defines a macro reaches a build the compiler cache serves, for both
# precompiled headers (scripts/check-pch, which builds a copy of the tree for one interpreter).
if(CCACHE_PROGRAM)
  add_test(NAME precompiled_headers_take_macro_changes
           COMMAND ${CMAKE_SOURCE_DIR}/scripts/check-pch ${BRIVEX_GENERATOR_PYTHON})
endif()
