# Writes OUT, a C++ source that holds the files FILES (a ;-list) as byte arrays, for
# tools/devsim/WebAssets.h. Run as: cmake -DOUT=... -DFILES=... -P EmbedFiles.cmake
set(types_html "text/html; charset=utf-8")
set(types_js "text/javascript; charset=utf-8")
set(types_css "text/css; charset=utf-8")
set(types_svg "image/svg+xml")

set(arrays "")
set(entries "")
set(index 0)
foreach(file IN LISTS FILES)
  get_filename_component(name ${file} NAME)
  get_filename_component(extension ${file} LAST_EXT)
  string(SUBSTRING "${extension}" 1 -1 extension)
  if(NOT DEFINED types_${extension})
    message(FATAL_ERROR "EmbedFiles: no Content-Type for ${name}")
  endif()
  file(READ ${file} bytes HEX)
  string(LENGTH "${bytes}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${bytes}")
  string(APPEND arrays "const char file${index}[] = {${bytes}};\n")
  string(APPEND entries "    {\"${name}\", \"${types_${extension}}\", {file${index}, ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()

file(WRITE ${OUT}.new "// Made by cmake/EmbedFiles.cmake from tools/devsim/web; not to be edited.
#include \"tools/devsim/WebAssets.h\"

namespace zelnet::devsim::web {
namespace {
${arrays}
const Asset all[] = {
${entries}};
}  // namespace

std::span<const Asset> Assets() { return all; }

}  // namespace zelnet::devsim::web
")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
