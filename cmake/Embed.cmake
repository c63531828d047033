# vostrel_embed(OUT_VAR DIR NAME [GZIP])
# Generates a source file that embeds every file below DIR into the program
# (through the assembler's .incbin, so no bytes are converted) and defines
# `const vostrel::embed::Tree& vostrel::embed::NAME()`. With GZIP each file is
# stored as a gzip stream (best level), compressed at build time. OUT_VAR
# receives the sources to add to the target that embeds the tree. An absent
# DIR gives an empty tree.
set(VOSTREL_GZIP_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/Gzip.cmake")
function(vostrel_embed OUT_VAR DIR NAME)
  cmake_parse_arguments(PARSE_ARGV 3 EMBED "GZIP" "" "")
  set(files "")
  if(IS_DIRECTORY "${DIR}")
    file(GLOB_RECURSE files LIST_DIRECTORIES false CONFIGURE_DEPENDS RELATIVE "${DIR}" "${DIR}/*")
    list(SORT files)
  endif()
  set(out "${CMAKE_BINARY_DIR}/embed/${NAME}.cpp")
  set(text "// Generated at configure time; do not edit.\n#include \"base/embed.h\"\n\n")
  set(entries "")
  set(deps "")
  set(i 0)
  set(gzip false)
  if(EMBED_GZIP)
    set(gzip true)
  endif()
  foreach(rel IN LISTS files)
    set(abs "${DIR}/${rel}")
    if(EMBED_GZIP)
      set(src "${abs}")
      set(abs "${CMAKE_BINARY_DIR}/embed/${NAME}/${rel}.gz")
      add_custom_command(OUTPUT "${abs}"
        COMMAND "${CMAKE_COMMAND}" "-DIN=${src}" "-DOUT=${abs}" -P "${VOSTREL_GZIP_SCRIPT}"
        DEPENDS "${src}" "${VOSTREL_GZIP_SCRIPT}"
        COMMENT "Compressing ${NAME}/${rel}"
        VERBATIM)
      get_filename_component(gzdir "${abs}" DIRECTORY)
      file(MAKE_DIRECTORY "${gzdir}")
    endif()
    string(REPLACE "\\" "\\\\" escaped "${abs}")
    string(REPLACE "\"" "\\\"" escaped "${escaped}")
    set(sym "vostrel_embed_${NAME}_${i}")
    string(APPEND text
      "asm(\".pushsection .rodata.${sym},\\\"a\\\"\\n\"\n"
      "    \".balign 16\\n.global ${sym}\\n${sym}:\\n\"\n"
      "    \".incbin \\\"${escaped}\\\"\\n.global ${sym}_end\\n${sym}_end:\\n.byte 0\\n\"\n"
      "    \".popsection\\n\");\n"
      "extern \"C\" const char ${sym}[];\nextern \"C\" const char ${sym}_end[];\n")
    string(REPLACE "\\" "\\\\" relq "${rel}")
    string(REPLACE "\"" "\\\"" relq "${relq}")
    string(APPEND entries "    {\"${relq}\", ${sym}, ${sym}_end, ${gzip}},\n")
    list(APPEND deps "${abs}")
    math(EXPR i "${i} + 1")
  endforeach()
  string(APPEND text "\nnamespace vostrel::embed {\nconst Tree& ${NAME}() {\n")
  if(i GREATER 0)
    string(APPEND text "  static const RawFile raw[] = {\n${entries}  };\n"
      "  static const Tree tree(raw, ${i});\n")
  else()
    string(APPEND text "  static const Tree tree(nullptr, 0);\n")
  endif()
  string(APPEND text "  return tree;\n}\n}  // namespace vostrel::embed\n")
  file(WRITE "${out}.new" "${text}")
  configure_file("${out}.new" "${out}" COPYONLY)
  set_source_files_properties("${out}" PROPERTIES OBJECT_DEPENDS "${deps}")
  # The compressed files are sources too, so that the target builds them
  # before the generated file is assembled.
  if(EMBED_GZIP)
    set(${OUT_VAR} "${out}" ${deps} PARENT_SCOPE)
  else()
    set(${OUT_VAR} "${out}" PARENT_SCOPE)
  endif()
endfunction()
