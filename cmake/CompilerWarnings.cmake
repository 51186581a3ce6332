# One place for the warning flags of every target. Warnings are always on;
# they are errors only when CORVEX_WARNINGS_AS_ERRORS is set (the project's
# scripts and CI set it), so that a packager's flags or a newer compiler
# cannot break a build on a warning that is new to them.
option(CORVEX_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)

add_compile_options(-Wall -Wextra)
if(CORVEX_WARNINGS_AS_ERRORS)
  add_compile_options(-Werror)
  # g++ 12 reports a false -Wrestrict inside std::string's inlined copy when it
  # optimises hard (GCC bug 105329); it stays visible as a warning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    add_compile_options(-Wno-error=restrict)
  endif()
endif()
