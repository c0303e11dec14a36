# One sanitizer set for the whole build, chosen by KWAMP_SANITIZE.
if(KWAMP_SANITIZE)
  # -O1 and line tables only: half the compile time of -O2 -g, which matters
  # on a two-core CI machine, and still a file and line for every frame of a
  # sanitizer's report.
  add_compile_options(-fsanitize=${KWAMP_SANITIZE} -fno-omit-frame-pointer -O1 -g1)
  add_link_options(-fsanitize=${KWAMP_SANITIZE})
  if(KWAMP_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
  # On instrumented code GCC's flow analysis reports uninitialised reads
  # inside the standard library (<regex>, std::function) that are not there;
  # the plain build keeps the warning for the project's own code.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
endif()

# What the sanitizers are told when ctest runs a test: system libraries'
# own leaks are not ours (tests/support/lsan.supp), and a data race ends the
# test. A test may give its own options in place of these.
set(KWAMP_SANITIZER_TEST_ENVIRONMENT "")
if(KWAMP_SANITIZE MATCHES "thread")
  set(KWAMP_SANITIZER_TEST_ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")
elseif(KWAMP_SANITIZE MATCHES "address")
  set(KWAMP_SANITIZER_TEST_ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/support/lsan.supp")
endif()
