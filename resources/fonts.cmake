# Caption fonts: fonts.tsv maps every catalog font id to a font family and
# weight in a font folder of Debian's packages (installed by scripts/setup);
# layout_fonts.py lays them out as resources/fonts/<id>.<ext>, each the
# nearest weight that folder holds, extracting single faces from font
# collections into resources/font-faces.
find_program(KAVRO_DEBIAN_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
set(_fonts_stamp ${CMAKE_CURRENT_BINARY_DIR}/fonts.stamp)
add_custom_command(
  OUTPUT ${_fonts_stamp}
  COMMAND ${KAVRO_DEBIAN_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/layout_fonts.py
          ${CMAKE_CURRENT_SOURCE_DIR}/fonts.tsv ${KAVRO_RESOURCE_DIR}/fonts
          ${KAVRO_RESOURCE_DIR}/font-faces
  COMMAND ${CMAKE_COMMAND} -E touch ${_fonts_stamp}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fonts.tsv ${CMAKE_CURRENT_SOURCE_DIR}/layout_fonts.py
  COMMENT "Laying out the caption fonts"
  VERBATIM)
add_custom_target(kavro_fonts ALL DEPENDS ${_fonts_stamp})

if(KAVRO_TESTS)
  add_test(NAME FontLayout.NearestWeightsOnFontFoldersMadeByTheTest
           COMMAND ${KAVRO_DEBIAN_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/layout_fonts_test.py)
endif()
