# Warnings, ccache and sanitizers for every target of the tree.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

add_compile_options(-Wall -Wextra -Wpedantic -Wno-missing-field-initializers)

if(MIRELANE_SANITIZE)
  string(REPLACE "," ";" _sanitizers "${MIRELANE_SANITIZE}")
  foreach(_s IN LISTS _sanitizers)
    if(NOT _s MATCHES "^(address|undefined|thread)$")
      message(FATAL_ERROR "unknown sanitizer: ${_s}")
    endif()
  endforeach()
  add_compile_options(-fsanitize=${MIRELANE_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${MIRELANE_SANITIZE})
  if(MIRELANE_SANITIZE MATCHES "thread")
    # g++ warns that ThreadSanitizer cannot see atomic_thread_fence, which
    # Asio uses in every handler; the warning says nothing about our code.
    add_compile_options(-Wno-tsan)
  endif()
  if(MIRELANE_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()
