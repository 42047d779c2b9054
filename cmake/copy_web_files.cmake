# Copies the page's folders `templates` and `static` from SRC to DST, where the web service looks
# for them beside the program. A folder that does not exist is left out.
foreach(dir templates static)
  if(EXISTS "${SRC}/${dir}")
    file(COPY "${SRC}/${dir}" DESTINATION "${DST}")
  endif()
endforeach()
