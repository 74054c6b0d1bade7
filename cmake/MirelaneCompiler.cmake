# Warnings, ccache and sanitizers for every target of the tree.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

add_compile_options(-Wall -Wextra -Wpedantic -Wno-missing-field-initializers)

# Hardened as Debian builds its packages: libc's checked calls where the
# compiler can size the buffers (they need optimisation: not in Debug builds,
# nor beside the sanitizers, which check more), and relocations resolved at
# start and then read-only.
# (Its declarations ask callers to use some results, which the code drops
# on purpose with a cast to void, as GCC does not see.)
if(NOT MIRELANE_SANITIZE)
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2> $<$<NOT:$<CONFIG:Debug>>:-Wno-unused-result>)
endif()
add_link_options(-Wl,-z,relro,-z,now)
# Reproducible from any checkout: the folders of this checkout and of its
# build never reach an object (__FILE__, debug information); the build's is
# the more specific, given last.
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}=. -ffile-prefix-map=${CMAKE_BINARY_DIR}=build)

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
  if(MIRELANE_SANITIZE MATCHES "address")
    # GCC 12 misreads AddressSanitizer's instrumentation of libstdc++'s
    # std::function (inside std::regex) as a read of an uninitialised member,
    # and Asio's coroutine frames as a mismatched delete; both only in these
    # builds, both inside the library headers.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      add_compile_options(-Wno-maybe-uninitialized -Wno-mismatched-new-delete)
    endif()
  endif()
  if(MIRELANE_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()
