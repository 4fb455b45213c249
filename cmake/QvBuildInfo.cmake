# Branch, commit and build time of the library, fixed at configure time and
# given only to the one file that reports them, so nothing else rebuilds.
find_package(Git QUIET)
set(QV_GIT_BRANCH "")
set(QV_GIT_COMMIT "")
if(GIT_FOUND AND EXISTS ${CMAKE_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --abbrev-ref HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE QV_GIT_BRANCH
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=12 HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE QV_GIT_COMMIT
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
# The build time is that of the first configure of the commit: configuring again for the same
# commit keeps the text, so the unit and everything linked with it are not rebuilt at every start.
if(NOT QV_BUILD_INFO_COMMIT STREQUAL "${QV_GIT_BRANCH}@${QV_GIT_COMMIT}" OR NOT QV_BUILD_INFO_TIME)
  string(TIMESTAMP QV_BUILD_TIME "%Y-%m-%d %H:%M:%S" UTC)
  set(QV_BUILD_INFO_COMMIT "${QV_GIT_BRANCH}@${QV_GIT_COMMIT}" CACHE INTERNAL "")
  set(QV_BUILD_INFO_TIME "${QV_BUILD_TIME}" CACHE INTERNAL "")
endif()
set(QV_BUILD_TIME "${QV_BUILD_INFO_TIME}")
set(QV_BUILD_INFO_SOURCE ${CMAKE_SOURCE_DIR}/QvCore/QvBuildInfo.cpp)
if(EXISTS ${QV_BUILD_INFO_SOURCE})
  set_source_files_properties(${QV_BUILD_INFO_SOURCE} PROPERTIES COMPILE_DEFINITIONS
    "QV_GIT_BRANCH=\"${QV_GIT_BRANCH}\";QV_GIT_COMMIT=\"${QV_GIT_COMMIT}\";QV_BUILD_TIME=\"${QV_BUILD_TIME}\"")
endif()
