# Writes OUTPUT: a C++ source that holds the run viewer's files (viewer/ under SOURCE_DIR) as
# byte arrays, and viewerFile() (viewer_files.hpp) to find them by the path they are served at.
#   cmake -DSOURCE_DIR=... -DOUTPUT=... -P embed_viewer.cmake
# Each file: its name in viewer/, the path it is served at, its type ("js": JavaScript).
set(files "index.html|/|html" "viewer.js|/viewer.js|js" "layout.js|/layout.js|js")
set(arrays "")
set(table "")
set(index 0)
foreach(entry IN LISTS files)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 path)
  list(GET parts 2 kind)
  if(kind STREQUAL "html")
    set(type "text/html\\x3b charset=utf-8")
  else()
    set(type "text/javascript\\x3b charset=utf-8")
  endif()
  file(READ "${SOURCE_DIR}/viewer/${name}" bytes HEX)
  string(LENGTH "${bytes}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${bytes}")
  string(REGEX REPLACE "(('[^']*',){24})" "\\1\n    " bytes "${bytes}")
  string(APPEND arrays "// viewer/${name}\nchar const file${index}[${size} + 1] = {\n    ${bytes}'\\0'};\n\n")
  string(APPEND table "    {\"${path}\", \"${type}\", std::string_view(file${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.new"
"// Written by localclient/embed_viewer.cmake from viewer/ at build time: edit viewer/ instead.
#include \"localclient/viewer_files.hpp\"

#include <array>

namespace localclient {

namespace {

${arrays}std::array<ViewerFile, ${index}> const files = {{
${table}}};

} // namespace

ViewerFile const* viewerFile(std::string_view path) {
    for (auto const& file : files)
        if (file.path == path) return &file;
    return nullptr;
}

} // namespace localclient
")
# Written anew only when it changed, so that an unchanged page compiles nothing.
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
