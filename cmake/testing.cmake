# Every test carries one label: unit, wine, net, e2e or gui.
enable_testing()

# vardel_test(NAME LABEL <label> SOURCES ... LIBS ...)
# Builds one GoogleTest executable and registers it. Portable tests built for
# Windows run under Wine and are labelled "wine" there.
function(vardel_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock_main)
  target_compile_options(${name} PRIVATE ${VARDEL_WARNINGS})
  set(label ${T_LABEL})
  if(CMAKE_CROSSCOMPILING)
    set(label wine)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS ${label} TIMEOUT ${T_TIMEOUT})
endfunction()
