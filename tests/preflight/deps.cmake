target_link_libraries(test_${name} PRIVATE ks_preflight)
include(${CMAKE_CURRENT_SOURCE_DIR}/support/httplib.cmake)
