# Runs the benchmark briefly with an output folder and checks what it
# writes there: the CSV with a row per codec, of distinct and of repeated
# data, the chart as SVG with every codec's name drawn in it, and as PNG of
# the width the benchmark asks of gnuplot and a height that fits its rows.
#     cmake -DBENCH=<vrk-bench> -DOUT=<folder> [-DEMULATOR=<a;command>] -P check_chart.cmake
# EMULATOR, in a cross build, is the command that runs the target's programs.
cmake_minimum_required(VERSION 3.20)
if(NOT BENCH OR NOT OUT)
  message(FATAL_ERROR "pass -DBENCH=<vrk-bench> -DOUT=<folder>")
endif()
file(REMOVE_RECURSE "${OUT}")
execute_process(COMMAND ${EMULATOR} "${BENCH}" --smoke --no-threads --out "${OUT}"
  OUTPUT_VARIABLE output RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "vrk-bench failed:\n${output}")
endif()
foreach(name IN ITEMS vrk-bench.csv vrk-bench.svg vrk-bench.png)
  if(NOT EXISTS "${OUT}/${name}")
    message(FATAL_ERROR "vrk-bench did not write ${OUT}/${name}:\n${output}")
  endif()
endforeach()

file(STRINGS "${OUT}/vrk-bench.csv" rows)
list(POP_FRONT rows header)
set(codecs "")
set(modes "")
set(kinds "")
foreach(row IN LISTS rows)
  string(REPLACE "," ";" fields "${row}")
  list(GET fields 1 mode)
  list(GET fields 3 codec)
  list(GET fields 13 kind)
  list(APPEND codecs "${codec}")
  list(APPEND modes "${mode}")
  list(APPEND kinds "${kind}")
endforeach()
# Both kinds of figure: the headline on distinct data and the repeated ones.
foreach(kind IN ITEMS distinct repeated)
  if(NOT kind IN_LIST kinds)
    message(FATAL_ERROR "the CSV has no rows of ${kind} data")
  endif()
endforeach()
list(REMOVE_DUPLICATES codecs)
list(REMOVE_DUPLICATES modes)
if(NOT "vrk-tebu" IN_LIST codecs)
  message(FATAL_ERROR "no vrk-tebu rows in the CSV")
endif()

file(READ "${OUT}/vrk-bench.svg" svg)
foreach(codec IN LISTS codecs)
  # memcpy is left out of the chart on purpose.
  if(NOT codec STREQUAL "memcpy" AND NOT svg MATCHES ">${codec}<")
    message(FATAL_ERROR "the chart does not name ${codec}")
  endif()
endforeach()

# PNG: the signature, then the IHDR chunk with width and height.
file(READ "${OUT}/vrk-bench.png" head LIMIT 24 HEX)
if(NOT head MATCHES "^89504e470d0a1a0a0000000d49484452(........)(........)$")
  message(FATAL_ERROR "vrk-bench.png is not a PNG: ${head}")
endif()
math(EXPR width "0x${CMAKE_MATCH_1}")
math(EXPR height "0x${CMAKE_MATCH_2}")
# A row of panels per block size, each at least 60 pixels and 34 per codec
# drawn: what fits the names and bars.
list(LENGTH codecs drawn)
if("memcpy" IN_LIST codecs)
  math(EXPR drawn "${drawn} - 1")
endif()
list(LENGTH modes rows)
math(EXPR least "${rows} * (60 + 34 * ${drawn})")
if(NOT width EQUAL 1260 OR height LESS least)
  message(FATAL_ERROR "vrk-bench.png is ${width} x ${height}, expected 1260 wide and at least ${least} high")
endif()
message(STATUS "chart of [${codecs}] drawn, PNG ${width} x ${height}")
