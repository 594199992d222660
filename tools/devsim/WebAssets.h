// The workbench's page, its script and its style, built into the program from tools/devsim/web
// so that it serves them with nothing fetched from elsewhere.
#pragma once

#include <span>
#include <string_view>

namespace zelnet::devsim::web {

struct Asset {
  const char* path;  // "index.html", "app.js", ...
  const char* type;  // its Content-Type
  std::string_view text;
};

std::span<const Asset> Assets();

}  // namespace zelnet::devsim::web
