// The catalog family: the start-up summary, single-asset reads, backups,
// phone pairing and the other operations a remote desktop sends first to the
// server's catalog. One line per operation: its name, the programs that
// expose it and its function (declared in catalog_operations.hpp or in the
// header of its own folder).
#include "catalog/catalog_operations.hpp"
#include "common/families.hpp"

namespace ambrisa::commands {
namespace {

constexpr Operation kCatalogOperations[] = {
    {"get_bootstrap", kEveryProgram, get_bootstrap_command},
    {"tev_desktop_settings", kServerOnly, tev_desktop_settings_command},
    {"video_playback_decision", kServerOnly, video_playback_decision_command},
    {"create_catalog_backup", kServerOnly, create_catalog_backup_command},
    {"validate_catalog_backup", kServerOnly, validate_catalog_backup_command},
    {"restore_catalog_backup", kServerOnly, restore_catalog_backup_command},
    {"create_original_media_backup", kEveryProgram, create_original_media_backup_command},
    {"restore_original_media_backup", kEveryProgram, restore_original_media_backup_command},
    {"live_zevir_group", kEveryProgram, live_zevir_group_command},
    {"motion_zevir_component", kEveryProgram, motion_zevir_component_command},
    {"mobile_sync_status", kServerOnly, mobile_sync_status_command},
    {"create_mobile_pairing_offer", kServerOnly, create_mobile_pairing_offer_command},
    {"cancel_mobile_pairing_offer", kServerOnly, cancel_mobile_pairing_offer_command},
    {"revoke_mobile_device", kServerOnly, revoke_mobile_device_command},
    {"mobile_storage_settings", kServerOnly, mobile_storage_settings_command},
    {"set_mobile_storage_settings", kServerOnly, set_mobile_storage_settings_command},
};

}  // namespace

Family catalog_family() { return {"catalog", kCatalogOperations}; }

}  // namespace ambrisa::commands
