# Sound effects: our own, made from ffmpeg's generated sources by
# make_sounds.cmake after the table sounds.tsv, into resources/sounds.
set(_sounds_stamp ${CMAKE_CURRENT_BINARY_DIR}/sounds.stamp)
add_custom_command(
  OUTPUT ${_sounds_stamp}
  COMMAND ${CMAKE_COMMAND} -DMAPPING=${CMAKE_CURRENT_SOURCE_DIR}/sounds.tsv
          -DOUT=${KAVRO_RESOURCE_DIR}/sounds -DFFMPEG=${KAVRO_FFMPEG}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/make_sounds.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${_sounds_stamp}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/sounds.tsv ${CMAKE_CURRENT_SOURCE_DIR}/make_sounds.cmake
  COMMENT "Making the sound effects"
  VERBATIM)
add_custom_target(kavro_sounds ALL DEPENDS ${_sounds_stamp})
