# Removes every file an install wrote, as listed in its manifest; run by the
# uninstall target with -DMANIFEST=<build>/install_manifest.txt. The files are
# under DESTDIR when the environment names one, as at the install.
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "Nothing to uninstall: ${MANIFEST} is missing (install first)")
endif()
file(STRINGS "${MANIFEST}" files)
foreach(file IN LISTS files)
  set(path "$ENV{DESTDIR}${file}")
  if(EXISTS "${path}" OR IS_SYMLINK "${path}")
    message(STATUS "Removing ${path}")
    file(REMOVE "${path}")
    if(EXISTS "${path}")
      message(FATAL_ERROR "Cannot remove ${path}")
    endif()
  endif()
endforeach()
