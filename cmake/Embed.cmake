# vostrel_embed(OUT_VAR DIR NAME)
# Generates a source file that embeds every file below DIR into the program
# (through the assembler's .incbin, so no bytes are converted) and defines
# `const vostrel::embed::Tree& vostrel::embed::NAME()`. OUT_VAR receives the
# generated file's path. An absent DIR gives an empty tree.
function(vostrel_embed OUT_VAR DIR NAME)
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
  foreach(rel IN LISTS files)
    set(abs "${DIR}/${rel}")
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
    string(APPEND entries "    {\"${relq}\", ${sym}, ${sym}_end},\n")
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
  set(${OUT_VAR} "${out}" PARENT_SCOPE)
endfunction()
