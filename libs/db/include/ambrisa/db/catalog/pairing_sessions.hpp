#pragma once

// Phone pairing: sessions that hold only the digests of a one-time secret and
// of the sync host's TLS key, the claim that turns a session into a paired
// device with its member, and the member context of a paired device.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ambrisa/db/error.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/db/value.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::db::catalog {

// How long a new session stays valid; a QR session shown in the pairing
// dialog is renewed by this much each time the dialog asks for its offer, so
// a code that leaks after the dialog has closed soon stops working.
inline constexpr std::chrono::seconds kPairingSessionWindow{300};

struct AccountPairingIdentity {
  std::string account_device_id;
  std::string account_host_device_id;
  std::int32_t account_device_epoch = 0;
  std::int32_t account_host_device_epoch = 0;
};

// Both ids non-blank and at most 200 bytes, both epochs above 0; else
// "mobile pairing claim fields are invalid".
std::expected<void, DbError> validate_account_pairing_identity(const AccountPairingIdentity& identity);

struct NewPairingSession {
  platform::Uuid space_id;
  Bytes one_time_secret_sha256;  // 32 bytes
  Bytes tls_spki_sha256;         // 32 bytes
  Timestamp expires_at;
  std::optional<AccountPairingIdentity> account;  // absent for QR pairing
};

struct CreatedPairingSession {
  platform::Uuid pairing_session_id;
  Timestamp expires_at;
};

// Makes sure of the space, then inserts a session with a new random id. An
// expiry that is not in the future: "mobile pairing expiry must be in the future".
std::expected<CreatedPairingSession, DbError> create_pairing_session(const Pool& pool, const NewPairingSession& session);
std::expected<CreatedPairingSession, DbError> create_qr_pairing_session(const Pool& pool, const platform::Uuid& space_id,
                                                                        const Bytes& one_time_secret_sha256,
                                                                        const Bytes& tls_spki_sha256,
                                                                        Timestamp expires_at);
// Validates the identity before anything is written.
std::expected<CreatedPairingSession, DbError> create_account_pairing_session(
    const Pool& pool, const platform::Uuid& space_id, const Bytes& one_time_secret_sha256,
    const Bytes& tls_spki_sha256, Timestamp expires_at, const AccountPairingIdentity& account);

// Unclaimed, not cancelled and not expired.
std::expected<bool, DbError> pairing_session_is_open(const Pool& pool, const platform::Uuid& space_id,
                                                     const platform::Uuid& pairing_session_id);
// Cancels every open QR session of the space (before a new QR offer).
std::expected<void, DbError> cancel_open_qr_pairing_sessions(const Pool& pool, const platform::Uuid& space_id);
// Moves an open QR session's expiry to now + window; whether it was open.
std::expected<bool, DbError> keep_qr_pairing_session_open(const Pool& pool, const platform::Uuid& space_id,
                                                          const platform::Uuid& pairing_session_id,
                                                          std::chrono::seconds window = kPairingSessionWindow);
// Cancels one open session of the space; whether it was open.
std::expected<bool, DbError> cancel_pairing_session(const Pool& pool, const platform::Uuid& space_id,
                                                    const platform::Uuid& pairing_session_id);

struct PairingClaim {
  std::string display_name;
  std::string platform;  // "android" or "ios"
  std::string app_version;
  std::string idempotency_key;
  platform::Uuid pairing_session_id;
  Bytes one_time_secret_sha256;  // of the decoded secret
  platform::Uuid device_id;
  Bytes token_sha256;  // of the decoded device token
  Timestamp claimed_at;
};

struct PairingClaimOutcome {
  platform::Uuid space_id;
  platform::Uuid device_id;
  bool replayed = false;  // the same device and key had claimed the session before
  bool token_accepted = true;
  std::optional<platform::Uuid> member_id;
  std::optional<std::string> member_role;
  std::optional<platform::Uuid> upload_space_id;
};

// Name non-blank and at most 120 bytes, platform "android" or "ios", version
// non-blank and at most 40 bytes, key non-blank and at most 200 bytes.
std::expected<void, DbError> validate_pairing_claim(const PairingClaim& claim);

// In one transaction: checks the session and its secret, records or refreshes
// the device with its token digest, gives it a member (the space's first
// becomes its admin with a "Family" workspace), marks the session claimed.
// Repeating a claim with the same device, key and token replays it.
std::expected<PairingClaimOutcome, DbError> claim_pairing_session(const Pool& pool, const PairingClaim& claim);

struct MemberWorkspace {
  platform::Uuid workspace_id;
  std::string name;
  std::string workspace_kind;  // "family" or "team"
  std::string role;            // the member's role in the workspace
};

struct DeviceMemberContext {
  platform::Uuid member_id;
  std::string display_name;
  std::string role;  // "admin" or "member"
  platform::Uuid upload_space_id;
  std::string upload_space_name;
  std::vector<MemberWorkspace> workspaces;  // oldest first
};

// A device without a member (or whose member has no upload space):
// "member is not authorized for this operation".
std::expected<DeviceMemberContext, DbError> fetch_device_member_context(const Pool& pool,
                                                                        const platform::Uuid& space_id,
                                                                        const platform::Uuid& device_id);

}  // namespace ambrisa::db::catalog
