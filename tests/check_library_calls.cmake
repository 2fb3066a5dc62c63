# Checks that only core/lapack_module.cpp declares or calls the BLAS and LAPACK
# library: no other source of the program's folders or of the benchmark, in
# any subfolder, includes the library's headers, names a LAPACK_, LAPACKE_ or
# cblas_ routine, declares a Fortran symbol (a name of the d, z, s or c
# families ending in an underscore) or calls one with its arguments by address.
# Run with cmake -DSOURCE_DIR=<tree> -P check_library_calls.cmake; fails naming
# every offending line.
set(folders core structure neighbours model hamiltonian groundstate solvers dynamics run bench)
set(allowed core/lapack_module.cpp)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR not given")
endif()

set(patterns
    "#[ \t]*include[ \t]*<(lapack|lapacke|cblas|f77blas)\\.h>"
    "(^|[^A-Za-z0-9_])(LAPACKE?|cblas)_[a-z]"
    "^[ \t]*(extern[ \t]+\"C\"[ \t]+)?(void|int|double|float)[ \t*]+[sdcz][a-z0-9]+_\\("
    "(^|[^A-Za-z0-9_])[sdcz][a-z0-9]+_\\(&")

set(bad "")
foreach(folder IN LISTS folders)
  file(GLOB_RECURSE files ${SOURCE_DIR}/${folder}/*.hpp ${SOURCE_DIR}/${folder}/*.cpp ${SOURCE_DIR}/${folder}/*.h)
  foreach(file IN LISTS files)
    file(RELATIVE_PATH rel ${SOURCE_DIR} ${file})
    if(rel STREQUAL "${allowed}")
      continue()
    endif()
    foreach(pattern IN LISTS patterns)
      file(STRINGS ${file} lines REGEX "${pattern}")
      foreach(line IN LISTS lines)
        string(STRIP "${line}" line)
        string(APPEND bad "\n  ${rel}: ${line}")
      endforeach()
    endforeach()
  endforeach()
endforeach()

if(bad)
  message(FATAL_ERROR "BLAS or LAPACK used outside core/lapack_module.cpp:${bad}")
endif()
message(STATUS "only core/lapack_module.cpp of ${SOURCE_DIR} calls BLAS and LAPACK")
