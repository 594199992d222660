// Files the tool writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelnet::cli {

// Replaces `path` with `bytes` through the tools' durable replacement (tools/common): a new
// temporary file beside it, renamed over it once whole and flushed, so that a failure leaves an
// existing file as it was; an existing file keeps its mode and owner (the owner when the tool runs
// as root). Through a link, the file it names is replaced and the link kept; a device or a pipe
// (/dev/stdout, a FIFO) is written, not replaced. False with `error` (the step, the file and the
// system's reason) on failure.
bool SaveFile(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error);

}  // namespace zelnet::cli
