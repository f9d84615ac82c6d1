// File and directory utilities over the host file-system layer.
#pragma once

#include <string_view>

namespace kiv {

// True when name (no wildcards) names an existing file.
bool FileExist(std::string_view name);

}  // namespace kiv
