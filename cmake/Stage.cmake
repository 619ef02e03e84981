# The build stages every deliverable into a tree that mirrors the layout the
# system discovers at run time (real files, no symlinks):
#   <stage>/qvmon, <stage>/libqvcore.so, <stage>/qvl.h, <stage>/configs/qvmon-*.json
#   <stage>/collectors/<name>/lib<name>.so
#   <stage>/collectors/halvorix/{plugins,configs,output_configs,xml_configs}/
set(HX_STAGE_DIR ${CMAKE_BINARY_DIR}/stage CACHE PATH "Staged install tree")
set(HX_ENGINE_DIR ${HX_STAGE_DIR}/collectors/halvorix)

# A target that stages part of the tree joins hx_deliverables, the target the
# demonstration script builds, so that one build stages everything the README runs.
function(hx_deliverable target)
  set_property(GLOBAL APPEND PROPERTY HX_DELIVERABLES ${target})
endfunction()

# Puts a target's output into <stage>/<subdir>. No SONAME version links, so
# the staged tree holds exactly one real file per library. Its run-time search
# paths name the other staged libraries relative to the file itself ($ORIGIN),
# so a copied or installed stage runs its own libraries, never the build's.
# A program that only tests run is staged so, beside the deliverables it runs with.
function(hx_stage_output target subdir)
  set_target_properties(${target} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${HX_STAGE_DIR}/${subdir}
    RUNTIME_OUTPUT_DIRECTORY ${HX_STAGE_DIR}/${subdir}
    BUILD_RPATH_USE_ORIGIN ON)
endfunction()

# Stages a deliverable.
function(hx_stage target subdir)
  hx_stage_output(${target} ${subdir})
  hx_deliverable(${target})
endfunction()

# Copies data files into <stage>/<subdir> at build time.
function(hx_stage_files target subdir)
  hx_deliverable(${target})
  foreach(f IN LISTS ARGN)
    get_filename_component(name ${f} NAME)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E make_directory ${HX_STAGE_DIR}/${subdir}
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${f} ${HX_STAGE_DIR}/${subdir}/${name})
  endforeach()
endfunction()

# hx_deliverables builds every deliverable and then checks that the staged tree
# holds each part the README names (cmake/check_stage.cmake); the list of staged
# programs and libraries it builds is written to <build>/deliverables.txt for the
# same check under ctest.
function(hx_add_deliverables_target)
  get_property(targets GLOBAL PROPERTY HX_DELIVERABLES)
  list(REMOVE_DUPLICATES targets)
  set(files "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY")
      list(APPEND files "$<TARGET_FILE:${target}>")
    endif()
  endforeach()
  list(JOIN files "\n" lines)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/deliverables.txt CONTENT "${lines}\n")
  set(check ${CMAKE_COMMAND} -DSTAGE=${HX_STAGE_DIR} -DDELIVERABLES=${CMAKE_BINARY_DIR}/deliverables.txt
    -P ${PROJECT_SOURCE_DIR}/cmake/check_stage.cmake)
  add_custom_target(hx_deliverables COMMAND ${check} COMMENT "Checking the staged tree")
  add_dependencies(hx_deliverables ${targets})
  if(HX_BUILD_TESTS)
    add_test(NAME hx_stage_deliverables COMMAND ${check})
    # The check itself, on copies of the stage that lack parts.
    add_test(NAME hx_stage_check_test COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/tests/check_stage_test.sh
      ${HX_STAGE_DIR} ${CMAKE_BINARY_DIR}/deliverables.txt)
  endif()
endfunction()
