# Every target of the project compiles with warnings as errors.
function(kwamp_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
    -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual -Werror)
endfunction()

# A folder of src/ as one static library named `name`, built from the folder's
# .cpp files, with src/ as the include root ("audio/RingBuffer.h").
function(kwamp_library name)
  cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    kwamp_warnings(${name})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_LINK})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_LINK})
  endif()
endfunction()

# A GoogleTest program from the .cpp files of the calling tests/ folder.
# PROPERTIES are extra ctest properties of its tests (LABELS, RESOURCE_LOCK ...).
function(kwamp_test name)
  cmake_parse_arguments(ARG "" "" "LINK;PROPERTIES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${name} ${sources})
  kwamp_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LINK} kwamp_test_support GTest::gtest GTest::gmock)
  set(environment)
  if(KWAMP_SANITIZER_TEST_ENVIRONMENT)
    set(environment ENVIRONMENT "${KWAMP_SANITIZER_TEST_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${environment} ${ARG_PROPERTIES})
endfunction()
