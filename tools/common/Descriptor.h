// Writing to a file descriptor (the C runtime's on Windows), for the tools' files and logs.
#pragma once

#include <cstddef>

namespace zelnet::tools {

// Writes all of `data` to the descriptor, going on after a write a signal cut short; false when
// the descriptor refused any of it.
bool WriteAll(int fd, const char* data, std::size_t size);

}  // namespace zelnet::tools
