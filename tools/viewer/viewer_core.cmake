# The viewer's logic that draws nothing: shared by the viewer and its unit tests.
set(YVTOF_VIEWER_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/camera_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/camera_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frame_pipeline.cpp
  ${CMAKE_CURRENT_LIST_DIR}/point_view.cpp
  ${CMAKE_CURRENT_LIST_DIR}/script.cpp
  ${CMAKE_CURRENT_LIST_DIR}/snapshot.cpp)
set(YVTOF_VIEWER_DIR ${CMAKE_CURRENT_LIST_DIR})
# The point-cloud pane is built when the public header has the point-cloud calls.
file(STRINGS ${PROJECT_SOURCE_DIR}/include/yvtof.h YVTOF_VIEWER_PCL_DECL
     REGEX "yvtof_frame_get_pcl_xyzd")
set(YVTOF_VIEWER_DEFINITIONS "")
if(YVTOF_VIEWER_PCL_DECL)
  set(YVTOF_VIEWER_DEFINITIONS YVTOF_VIEWER_HAS_PCL)
endif()
