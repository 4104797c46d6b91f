#pragma once

#include <filesystem>
#include <string>

namespace corbrin {

// The source kind of a local root: "network" for a network file system
// (NFS, SMB/CIFS), "local" otherwise. Removable drives are a notion of the
// desktop platform; this system layer does not report them.
std::string classify_root_kind(const std::filesystem::path& root);

}  // namespace corbrin
