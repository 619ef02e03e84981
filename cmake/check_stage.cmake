# Checks that the staged tree STAGE holds every part the README names, and that
# each staged program and library among them is one hx_deliverables builds (listed
# in DELIVERABLES), so that scripts/demo.sh, which builds that target, stages it.
cmake_minimum_required(VERSION 3.20)
set(built_parts
  hx_demo
  qvmon
  libqvcore.so
  libtracedepth.so
  collectors/halvorix/libhalvorix.so
  collectors/halvorix/plugins/libHXCore.so
  collectors/halvorix/plugins/libHXWriterPlugins.so
  collectors/zemetrics/libzemetrics.so
  platform/zedriver/libze_testdriver.so
  platform/androidtools/dumpsys
  sampling/kaprun
  sampling/libkapcollector.so
  sampling/libveneer.so
  sampling/libperf4_bigcore.so
  sampling/libperf4_bigcore_ocr2.so
  sampling/libperf4_smallcore.so
  sampling/libperf4_smallcore_ocr2.so
  sampling/libunc_server_cms.so
  sampling/libqdrw.so
  sampling/qd7dump
  sampling/libplxk.so)
set(copied_parts
  qvl.h
  configs/qvmon-low.json
  collectors/halvorix/configs/HalvorixConfig.txt
  collectors/halvorix/output_configs/HalvorixOutputConfig.txt
  config/sampling/simplat_db.txt
  config/sampling/simcms_db.txt
  reference/reference.json
  reference/sysroot
  dual-socket/dual-socket.json
  dual-socket/sysroot)

file(STRINGS ${DELIVERABLES} built)
set(missing "")
foreach(part IN LISTS built_parts copied_parts)
  if(NOT EXISTS ${STAGE}/${part})
    string(APPEND missing "\n  ${part}: not in the staged tree")
  endif()
endforeach()
foreach(part IN LISTS built_parts)
  if(NOT "${STAGE}/${part}" IN_LIST built)
    string(APPEND missing "\n  ${part}: not built by hx_deliverables")
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "The staged tree ${STAGE} lacks what the README names:${missing}")
endif()
