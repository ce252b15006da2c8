# Makes the sound effects of sounds.tsv with ffmpeg's generated sources.
# cmake -DMAPPING=sounds.tsv -DOUT=<sounds folder> -DFFMPEG=<ffmpeg> -P make_sounds.cmake
# Each effect is written as <name>.wav (48 kHz mono, 16 bit), levelled so that
# its peak lies at -1 dBFS. Bit-exact output: the same table gives the same
# files on every build.
cmake_minimum_required(VERSION 3.25)
file(MAKE_DIRECTORY ${OUT})
file(STRINGS ${MAPPING} _rows ENCODING UTF-8)
set(_names)
foreach(_row IN LISTS _rows)
  if(_row MATCHES "^#" OR _row STREQUAL "")
    continue()
  endif()
  string(REPLACE "\t" ";" _cols "${_row}")
  list(LENGTH _cols _n)
  if(NOT _n EQUAL 4)
    message(FATAL_ERROR "${MAPPING}: expected 4 tab-separated columns: ${_row}")
  endif()
  list(GET _cols 0 _name)
  list(GET _cols 1 _secs)
  list(GET _cols 2 _expr)
  list(GET _cols 3 _filters)
  list(APPEND _names "${_name}.wav")
  set(_graph "aevalsrc='${_expr}':s=48000:d=${_secs}")
  if(NOT _filters STREQUAL "-")
    string(APPEND _graph ",${_filters}")
  endif()
  # A short fade at both ends: no click where the effect starts or stops.
  # Scaled down first so that no sample clips before the peak is measured.
  string(APPEND _graph ",volume=0.2,afade=t=in:d=0.003,areverse,afade=t=in:d=0.01,areverse")
  execute_process(
    COMMAND ${FFMPEG} -hide_banner -nostdin -f lavfi -i "${_graph}" -af volumedetect -f null -
    ERROR_VARIABLE _err RESULT_VARIABLE _rc OUTPUT_QUIET)
  if(NOT _rc EQUAL 0 OR NOT _err MATCHES "max_volume: (-?[0-9.]+) dB")
    message(FATAL_ERROR "sound ${_name}: ffmpeg failed: ${_err}")
  endif()
  set(_peak ${CMAKE_MATCH_1})
  execute_process(
    COMMAND ${FFMPEG} -hide_banner -loglevel error -nostdin -y -f lavfi -i "${_graph}"
            -af "volume=exp((-1-(${_peak}))*0.115129255)" -fflags +bitexact -flags:a +bitexact -map_metadata -1
            -ac 1 -ar 48000 -c:a pcm_s16le "${OUT}/${_name}.part.wav"
    RESULT_VARIABLE _rc ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "sound ${_name}: ffmpeg failed: ${_err}")
  endif()
  file(RENAME "${OUT}/${_name}.part.wav" "${OUT}/${_name}.wav")
endforeach()
# Only the table's effects stay in the folder.
file(GLOB _present RELATIVE ${OUT} ${OUT}/*)
foreach(_f IN LISTS _present)
  if(NOT _f IN_LIST _names)
    file(REMOVE ${OUT}/${_f})
  endif()
endforeach()
