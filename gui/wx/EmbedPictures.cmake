# cmake -DOUTPUT=<file.cpp> -DINPUTS=<name=png;...> -P EmbedPictures.cmake
# Writes the PNG files as byte arrays behind the functions of TrayPictures.h.
set(text "// Generated from the PNG files in gui/icons; do not edit.\n#include \"gui/wx/TrayPictures.h\"\n\nnamespace gui::pictures {\n")
foreach(pair ${INPUTS})
    string(REPLACE "=" ";" parts "${pair}")
    list(GET parts 0 name)
    list(GET parts 1 file)
    file(READ ${file} hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(APPEND text "namespace {\nconst unsigned char ${name}Data[] = {${bytes}};\n}\nPicture ${name}() {\n    return {${name}Data, sizeof ${name}Data};\n}\n")
endforeach()
string(APPEND text "}  // namespace gui::pictures\n")
file(WRITE ${OUTPUT}.tmp "${text}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
