# `make run` starts the orchestrator from its build folder; a link to the pinned coding agent
# beside it is what its search for the agent finds first.
set(DOVRIK_PINNED_OPENCODE
  "${PROJECT_SOURCE_DIR}/third_party/opencode/node_modules/opencode-linux-x64/bin/opencode")
if(TARGET orchestrator)
  add_custom_target(orchestrator_opencode_link
    COMMAND ${CMAKE_COMMAND} -DSRC=${DOVRIK_PINNED_OPENCODE}
      -DDST=$<TARGET_FILE_DIR:orchestrator>/opencode -P ${PROJECT_SOURCE_DIR}/cmake/opencode_link.cmake
    VERBATIM)
  add_dependencies(orchestrator orchestrator_opencode_link)
endif()
