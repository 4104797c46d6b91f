#pragma once

#include <memory>
#include <string>

#include "ambrisa/library/storage.hpp"

namespace ambrisa::library::storage {

std::expected<std::unique_ptr<Service>, std::string> make_fs_service(const Settings& settings, const Layers& layers);
std::expected<std::unique_ptr<Service>, std::string> make_s3_service(const Settings& settings, const Layers& layers);
std::expected<std::unique_ptr<Service>, std::string> make_webdav_service(const Settings& settings,
                                                                         const Layers& layers);

// The value of a named setting, or none.
const std::string* find_setting(const Settings& settings, std::string_view name);
// Refuses settings the service does not know; the message names the setting only.
std::expected<void, std::string> check_setting_names(const Settings& settings,
                                                     std::initializer_list<std::string_view> known);
// Trims "/" at both ends.
std::string trim_slashes(std::string_view text);
std::string join_path(std::string_view base, std::string_view path);

}  // namespace ambrisa::library::storage
