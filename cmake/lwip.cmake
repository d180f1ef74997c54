# lwIP from the Debian source package, with our options, hooks and patch.
# The source is copied into the build tree and patched there, so the cache
# stays pristine and a changed patch rebuilds from a clean copy.
set(LWIP_SOURCE ${VARDEL_CACHE}/lwip)
if(NOT EXISTS ${LWIP_SOURCE}/src/Filelists.cmake)
  message(FATAL_ERROR "lwIP source not found in ${LWIP_SOURCE}: run scripts/bootstrap.sh")
endif()
set(LWIP_PATCH ${CMAKE_SOURCE_DIR}/core/packetstack/lwip/lwip.patch)
file(SHA256 ${LWIP_PATCH} lwip_patch_hash)
set(LWIP_DIR ${CMAKE_BINARY_DIR}/lwip-src)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${LWIP_PATCH})
if(NOT EXISTS ${LWIP_DIR}/.patched-${lwip_patch_hash})
  file(REMOVE_RECURSE ${LWIP_DIR})
  file(COPY ${LWIP_SOURCE}/src ${LWIP_SOURCE}/doc DESTINATION ${LWIP_DIR})
  execute_process(
    COMMAND patch --binary -p1 -i ${LWIP_PATCH}
    WORKING_DIRECTORY ${LWIP_DIR}
    RESULT_VARIABLE lwip_patch_rc OUTPUT_VARIABLE lwip_patch_out ERROR_VARIABLE lwip_patch_out)
  if(NOT lwip_patch_rc EQUAL 0)
    message(FATAL_ERROR "lwIP patch failed: ${lwip_patch_out}")
  endif()
  file(TOUCH ${LWIP_DIR}/.patched-${lwip_patch_hash})
endif()

include(${LWIP_DIR}/src/Filelists.cmake)
add_library(lwip STATIC ${lwipcore_SRCS} ${lwipcore4_SRCS} ${lwipcore6_SRCS})
target_include_directories(lwip SYSTEM PUBLIC
  ${CMAKE_SOURCE_DIR}/core/packetstack/lwip ${LWIP_DIR}/src/include)
target_compile_options(lwip PRIVATE -w)
set_target_properties(lwip PROPERTIES POSITION_INDEPENDENT_CODE ON)
