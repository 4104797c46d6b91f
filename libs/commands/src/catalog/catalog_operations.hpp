#pragma once

// The operations of the catalog family, each defined in the folder of its
// concern; the family's table (catalog_family.cpp) lists them by name.
#include "ambrisa/commands/commands.hpp"

namespace ambrisa::commands {

// Start-up summary and fixed replies (status/bootstrap.cpp).
CommandResult get_bootstrap_command(const CommandCall& call);
CommandResult tev_desktop_settings_command(const CommandCall& call);
CommandResult video_playback_decision_command(const CommandCall& call);

// Single-asset reads (catalog/single_asset_reads.cpp).
CommandResult live_zevir_group_command(const CommandCall& call);
CommandResult motion_zevir_component_command(const CommandCall& call);

// Server backups (backups/).
CommandResult create_catalog_backup_command(const CommandCall& call);
CommandResult validate_catalog_backup_command(const CommandCall& call);
CommandResult restore_catalog_backup_command(const CommandCall& call);
CommandResult create_original_media_backup_command(const CommandCall& call);
CommandResult restore_original_media_backup_command(const CommandCall& call);

// Phone pairing and paired devices (catalog/mobile_sync.cpp).
CommandResult mobile_sync_status_command(const CommandCall& call);
CommandResult create_mobile_pairing_offer_command(const CommandCall& call);
CommandResult cancel_mobile_pairing_offer_command(const CommandCall& call);
CommandResult revoke_mobile_device_command(const CommandCall& call);

// Where files received from phones go (catalog/mobile_storage.cpp).
CommandResult mobile_storage_settings_command(const CommandCall& call);
CommandResult set_mobile_storage_settings_command(const CommandCall& call);

}  // namespace ambrisa::commands
