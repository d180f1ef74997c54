# The overlay bridge: yggdrasil-go built by cgo into a static C archive for
# the target platform.
find_program(GO_EXECUTABLE go PATHS /usr/local/go/bin REQUIRED)
set(BRIDGE_DIR ${CMAKE_SOURCE_DIR}/overlay/bridge)
set(BRIDGE_OUT ${CMAKE_BINARY_DIR}/bridge)
set(BRIDGE_LIB ${BRIDGE_OUT}/libvardelbridge.a)
if(WIN32)
  set(bridge_env GOOS=windows GOARCH=amd64 CGO_ENABLED=1
    CC=${CMAKE_C_COMPILER} CXX=${CMAKE_CXX_COMPILER})
else()
  set(bridge_env GOOS=linux GOARCH=amd64 CGO_ENABLED=1 CC=${CMAKE_C_COMPILER})
endif()
file(GLOB bridge_sources CONFIGURE_DEPENDS ${BRIDGE_DIR}/*.go ${BRIDGE_DIR}/go.mod ${BRIDGE_DIR}/go.sum)
add_custom_command(
  OUTPUT ${BRIDGE_LIB} ${BRIDGE_OUT}/libvardelbridge.h
  COMMAND ${CMAKE_COMMAND} -E env ${bridge_env} GOFLAGS=-mod=readonly
    ${GO_EXECUTABLE} build -trimpath -buildmode=c-archive -o ${BRIDGE_LIB} .
  WORKING_DIRECTORY ${BRIDGE_DIR}
  DEPENDS ${bridge_sources}
  COMMENT "Building the overlay bridge (Go)"
  VERBATIM)
add_custom_target(vardel_bridge_build DEPENDS ${BRIDGE_LIB})
add_library(vardel_bridge STATIC IMPORTED GLOBAL)
set_target_properties(vardel_bridge PROPERTIES IMPORTED_LOCATION ${BRIDGE_LIB})
target_include_directories(vardel_bridge INTERFACE ${BRIDGE_OUT})
target_link_libraries(vardel_bridge INTERFACE Threads::Threads ${VARDEL_PLATFORM_LIBS})
add_dependencies(vardel_bridge vardel_bridge_build)
file(MAKE_DIRECTORY ${BRIDGE_OUT})
