# Link libraries and options of the orchestrator program (included by orchestrator/CMakeLists.txt).
target_link_libraries(orchestrator PRIVATE dovrik_enginebuild dovrik_skills dovrik_server dovrik_gate dovrik_config dovrik_logging
  dovrik_platform dovrik_history dovrik_model dovrik_workplan dovrik_base Threads::Threads)
# Its own functions in the dynamic symbol table: the thread stacks logged when the way out overruns
# then name them instead of giving bare addresses.
set_target_properties(orchestrator PROPERTIES ENABLE_EXPORTS ON)
