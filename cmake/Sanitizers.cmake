# AddressSanitizer and UndefinedBehaviorSanitizer for every target of a
# CORVEX_SANITIZE build, ThreadSanitizer for a CORVEX_TSAN build, and the
# libFuzzer instrumentation with both of the former for a CORVEX_FUZZ build.
if(CORVEX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(CORVEX_TSAN)
  if(CORVEX_SANITIZE)
    message(FATAL_ERROR "ThreadSanitizer cannot be combined with AddressSanitizer")
  endif()
  # Asio's handler blocks end with std::atomic_thread_fence, which
  # ThreadSanitizer does not model and g++ warns about. The handler queues
  # themselves are guarded by mutexes, which it does see; a race that only a
  # fence would have ordered still shows up as a report.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer
                      $<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
  add_link_options(-fsanitize=thread)
endif()
if(CORVEX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "The fuzz targets need clang (libFuzzer)")
  endif()
  # Every library gets the coverage instrumentation; only the fuzz targets
  # link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer
                      -fsanitize-ignorelist=${PROJECT_SOURCE_DIR}/cmake/ubsan-ignore.txt)
  add_link_options(-fsanitize=address,undefined)
endif()
