# Options shared by every target, and the stricter ones of the library itself.

add_library(tov_warnings INTERFACE)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(tov_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow
                                                -Wconversion -Wno-sign-conversion)
endif()

# CMake's own switch: every target, and `cmake --compile-no-warning-as-error`
# still turns it off for one build.
if(TOV_WARNINGS_AS_ERRORS)
  set(CMAKE_COMPILE_WARNING_AS_ERROR ON)
endif()

# Counters updated atomically: the tests and the server run many threads, and
# lost updates would give gcov negative branch counts.
if(TOV_COVERAGE)
  add_compile_options(--coverage -fprofile-update=atomic)
  add_link_options(--coverage)
endif()

if(TOV_SANITIZE)
  add_compile_options(-fsanitize=${TOV_SANITIZE} -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${TOV_SANITIZE})
endif()

# The library: no exceptions, nothing exported but what the public header marks.
add_library(tov_library_options INTERFACE)
target_link_libraries(tov_library_options INTERFACE tov_warnings)
target_compile_options(tov_library_options INTERFACE -fno-exceptions
                                                     -fvisibility=hidden
                                                     -fvisibility-inlines-hidden)
target_compile_definitions(tov_library_options INTERFACE TOV_BUILDING_LIBRARY)
target_include_directories(tov_library_options INTERFACE ${PROJECT_SOURCE_DIR}
                                                         ${PROJECT_SOURCE_DIR}/lookup/include)

# Adds an object library of the library's sources. The library's own options
# stay private, so programs and tests that link it keep exceptions.
function(tov_add_layer name)
  add_library(${name} OBJECT ${ARGN})
  target_link_libraries(${name} PRIVATE tov_library_options)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}
                                            ${PROJECT_SOURCE_DIR}/lookup/include)
endfunction()
