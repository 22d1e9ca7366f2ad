// Fetching one address of the update feed into a file, with libcurl.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.h"

namespace varoupdate::feed {

// Deletes `file`, then fetches `url` (http or https only, no redirects) into it: at most
// `max_bytes` bytes within `max_seconds` seconds, an HTTP error status counting as a failure.
// Error: "could not fetch {url}: {what curl said}".
[[nodiscard]] varo::Status download(const std::string& url, const std::filesystem::path& file,
                                    std::uint64_t max_bytes, std::uint64_t max_seconds);

}  // namespace varoupdate::feed