# C++ unit tests of the pieces best tested below Python (GoogleTest), run by ctest from the build folder.
find_package(GTest REQUIRED)
include(GoogleTest)
enable_testing()

add_executable(test_folders ${CMAKE_SOURCE_DIR}/tests/cpp/test_folders.cpp)
target_link_libraries(test_folders PRIVATE brivex_host GTest::gtest_main)
set_target_properties(test_folders PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/cpp)
gtest_discover_tests(test_folders DISCOVERY_MODE PRE_TEST)
