# dovrik_embed_pages(<library> <page folder>)
# Packs every file of the folder into a static library holding the Brotli-compressed table that
# EmbeddedAssets() returns. The table is rebuilt when a file is added, removed or changed.
function(dovrik_embed_pages target page_dir)
  set(out_cpp "${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp")
  set(out_bin "${CMAKE_CURRENT_BINARY_DIR}/${target}.bin")
  file(GLOB_RECURSE page_files CONFIGURE_DEPENDS "${page_dir}/*")
  add_custom_command(
    OUTPUT "${out_cpp}" "${out_bin}"
    COMMAND ui_embed_pages "${page_dir}" "${out_cpp}" "${out_bin}" ${DOVRIK_UI_BROTLI_QUALITY}
    DEPENDS ui_embed_pages ${page_files}
    COMMENT "Packing the page files of ${page_dir}"
    VERBATIM)
  add_library(${target} STATIC "${out_cpp}")
  set_source_files_properties("${out_cpp}" PROPERTIES OBJECT_DEPENDS "${out_bin}")
  target_link_libraries(${target} PUBLIC dovrik_ui_logic)
endfunction()
