# One sanitizer set for the whole build, chosen by KWAMP_SANITIZE.
if(KWAMP_SANITIZE)
  add_compile_options(-fsanitize=${KWAMP_SANITIZE} -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${KWAMP_SANITIZE})
  if(KWAMP_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()
