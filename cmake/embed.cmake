# Turns files into C++ sources so the program never reads them at run time.
# velko_embed(<symbol> <file>) defines `extern const std::string_view <symbol>`
# in namespace velko::embedded.
set(VELKO_EMBEDDED_SOURCES "")
function(velko_embed symbol file)
  set(out ${CMAKE_BINARY_DIR}/generated/embedded_${symbol}.cc)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DSYMBOL=${symbol} -DINPUT=${file} -DOUTPUT=${out}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake
    DEPENDS ${file} ${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake
    VERBATIM)
  set(VELKO_EMBEDDED_SOURCES ${VELKO_EMBEDDED_SOURCES} ${out} PARENT_SCOPE)
endfunction()

# Every matching file under the folder (subfolders included) becomes one entry
# of a table, named by its path relative to the folder, in lexical path order.
function(velko_embed_dir symbol dir pattern)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dir}/${pattern})
  list(SORT files)
  set(out ${CMAKE_BINARY_DIR}/generated/embedded_${symbol}.cc)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DSYMBOL=${symbol} "-DINPUTS=${files}" -DBASE=${dir} -DOUTPUT=${out}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_dir.cmake
    DEPENDS ${files} ${CMAKE_SOURCE_DIR}/cmake/embed_dir.cmake
    VERBATIM)
  set(VELKO_EMBEDDED_SOURCES ${VELKO_EMBEDDED_SOURCES} ${out} PARENT_SCOPE)
endfunction()

velko_embed(release_json ${CMAKE_SOURCE_DIR}/internal/release/release.json)
velko_embed_dir(migration_files ${CMAKE_SOURCE_DIR}/internal/database/migrations "*.sql")
