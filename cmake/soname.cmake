# The name a shared library is loaded by at run time (libisal.so.2), taken
# from the file the build found: the libraries the programs open with dlopen
# on first use are named, not linked, so the loader cannot tell.
#   pngfilter_soname(OUT LIBRARY REGEX FALLBACK)
function(pngfilter_soname out library regex fallback)
  get_filename_component(real ${library} REALPATH)
  get_filename_component(real ${real} NAME)
  string(REGEX MATCH "${regex}" name "${real}")
  if(NOT name)
    set(name ${fallback})
  endif()
  set(${out} ${name} PARENT_SCOPE)
endfunction()
