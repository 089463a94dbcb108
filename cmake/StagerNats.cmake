# STAGER_WITH_NATS: the NATS JetStream intake, producer and routed query, built on libnats (Debian's
# libnats-dev). ON by default when the library and its header are found; OFF builds the programs exactly
# as without it. Every source sees STAGER_WITH_NATS as 0 or 1, and the NATS code sits under
# `#if STAGER_WITH_NATS`. The target stager_nats carries the library for those who link it.
find_path(STAGER_NATS_INCLUDE_DIR nats/nats.h)
find_library(STAGER_NATS_LIBRARY nats)
if(STAGER_NATS_INCLUDE_DIR AND STAGER_NATS_LIBRARY)
  set(stager_nats_found ON)
else()
  set(stager_nats_found OFF)
endif()
option(STAGER_WITH_NATS "Build the NATS JetStream intake, producer and routed query (needs libnats-dev)"
       ${stager_nats_found})

add_library(stager_nats INTERFACE)
if(STAGER_WITH_NATS)
  if(NOT stager_nats_found)
    message(FATAL_ERROR "STAGER_WITH_NATS=ON needs libnats and nats/nats.h (Debian: libnats-dev); "
                        "install it or configure with -DSTAGER_WITH_NATS=OFF")
  endif()
  add_compile_definitions(STAGER_WITH_NATS=1)
  target_include_directories(stager_nats INTERFACE ${STAGER_NATS_INCLUDE_DIR})
  target_link_libraries(stager_nats INTERFACE ${STAGER_NATS_LIBRARY})
else()
  add_compile_definitions(STAGER_WITH_NATS=0)
endif()
