# One sanitizer set for the whole build, chosen by KWAMP_SANITIZE.
if(KWAMP_SANITIZE)
  add_compile_options(-fsanitize=${KWAMP_SANITIZE} -fno-omit-frame-pointer -g)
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
