# The activity log file of the agent, included from sync/CMakeLists.txt.
include_guard(GLOBAL)
target_sources(tavo_core PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/ActivityLogFile.h
    ${CMAKE_CURRENT_LIST_DIR}/ActivityLogFile.cpp)
