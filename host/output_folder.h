#pragma once
// A folder run's output folder may not exist yet. It is made when the first
// frame bound for it is written, never before, and never removed: by then
// another run may be writing into it, or another process may have made it.
#include <filesystem>
#include <system_error>

namespace qvhost {

// Whether folder can take frames: no error when it is a folder this user
// may write into, or when the nearest level above it that exists is one,
// so that the missing levels can be made. ENOTDIR when a file, or a link
// leading nowhere, is in the way.
std::error_code folderRefusal(const std::filesystem::path& folder);

// Makes folder and every missing level above it; a level made meanwhile by
// another run is taken as it is. Sets ec when folder is no folder after.
void makeFolder(const std::filesystem::path& folder, std::error_code& ec);

}  // namespace qvhost
