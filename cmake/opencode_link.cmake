# Run as a script: points DST (beside the built orchestrator, the first place it looks for the
# coding agent) at SRC, the pinned agent that scripts/install-deps puts in third_party; removes a
# link left from an earlier build when the agent is not installed.
if(EXISTS "${SRC}")
  file(CREATE_LINK "${SRC}" "${DST}" SYMBOLIC)
elseif(IS_SYMLINK "${DST}")
  file(REMOVE "${DST}")
endif()
