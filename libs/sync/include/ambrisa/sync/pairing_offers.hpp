#pragma once

// Pairing offers of a running sync host: the one live QR offer, handed to
// every caller while its session stays open, and single account offers.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ambrisa/db/catalog/pairing_sessions.hpp"
#include "ambrisa/db/pool.hpp"
#include "ambrisa/db/value.hpp"
#include "ambrisa/platform/uuid.hpp"
#include "ambrisa/sync/error.hpp"
#include "ambrisa/sync/pairing_offer.hpp"

namespace ambrisa::sync {

// The last QR offer made on the host, behind the lock that serialises every
// offer request (QR and account alike) for the whole operation. Empty when
// the host starts; never emptied.
struct PairingOfferSlot {
  std::mutex lock;
  std::optional<MobilePairingOffer> offer;
};

// What offers need of the running host: where phones reach it, its catalog
// and space, the SHA-256 of its TLS SubjectPublicKeyInfo, its offer slot
// and the source of the direct-connection settings.
struct SyncHostState {
  std::string endpoint;
  const db::Pool* pool = nullptr;
  platform::Uuid space_id;
  db::Bytes spki_sha256;  // 32 bytes
  std::shared_ptr<PairingOfferSlot> pairing_offer_slot = std::make_shared<PairingOfferSlot>();
  std::function<std::optional<DirectPeerConfig>()> direct_config = direct_config_from_env;
};

// Without an identity: the QR offer. The cached one while its session is
// open (its window renewed, so a code stays valid while the pairing dialog
// keeps asking and lapses soon after it closes), else a new session that
// replaces it, after every other open QR session of the space is cancelled.
// With an identity: a new account session with its own expiry, never cached.
std::expected<MobilePairingOffer, SyncError> keep_pairing_offer_open(
    const SyncHostState& state, const std::optional<db::catalog::AccountPairingIdentity>& account = std::nullopt);

}  // namespace ambrisa::sync
