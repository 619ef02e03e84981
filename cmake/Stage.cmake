# The build stages every deliverable into a tree that mirrors the layout the
# system discovers at run time (real files, no symlinks):
#   <stage>/qvmon, <stage>/libqvcore.so, <stage>/configs/qvmon-*.json
#   <stage>/collectors/<name>/lib<name>.so
#   <stage>/collectors/halvorix/{plugins,configs,output_configs,xml_configs}/
set(HX_STAGE_DIR ${CMAKE_BINARY_DIR}/stage CACHE PATH "Staged install tree")
set(HX_ENGINE_DIR ${HX_STAGE_DIR}/collectors/halvorix)

# Puts a target's output into <stage>/<subdir>. No SONAME version links, so
# the staged tree holds exactly one real file per library. Its run-time search
# paths name the other staged libraries relative to the file itself ($ORIGIN),
# so a copied or installed stage runs its own libraries, never the build's.
function(hx_stage target subdir)
  set_target_properties(${target} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${HX_STAGE_DIR}/${subdir}
    RUNTIME_OUTPUT_DIRECTORY ${HX_STAGE_DIR}/${subdir}
    BUILD_RPATH_USE_ORIGIN ON)
endfunction()

# Copies data files into <stage>/<subdir> at build time.
function(hx_stage_files target subdir)
  foreach(f IN LISTS ARGN)
    get_filename_component(name ${f} NAME)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E make_directory ${HX_STAGE_DIR}/${subdir}
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${f} ${HX_STAGE_DIR}/${subdir}/${name})
  endforeach()
endfunction()
