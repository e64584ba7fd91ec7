# CMake package of the nalscope H.264 syntax library:
#
#   find_package(nalscope 0.2 REQUIRED)
#   target_link_libraries(app PRIVATE nalscope::h264syntax)
#
# The target carries the include directory: sources write
# #include <nalscope/h264_stream.h>.
include("${CMAKE_CURRENT_LIST_DIR}/nalscopeTargets.cmake")
