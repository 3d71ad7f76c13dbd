# `cmake --install` puts leiden_helper beside quorvel-code, the first place
# the program looks for it.
if(TARGET leiden_helper)
  install(TARGETS quorvel-code leiden_helper RUNTIME DESTINATION bin)
endif()
