/*
 * Hands out the offer a phone pairs with. Without an account, the offer cached in the host's slot
 * is returned again while its session is still open, and otherwise replaced by a new one; with an
 * account, a new session is made on each call and the slot stays as it is. The one-time secret
 * reaches the catalog only as a SHA-256 digest, while the offer carries the secret itself. The
 * slot's lock covers the whole call.
 */
#include "ambrisa/sync/pairing_offers.hpp"

#include <chrono>

#include "ambrisa/platform/base64url.hpp"
#include "ambrisa/platform/secure_random.hpp"
#include "ambrisa/platform/sha256.hpp"

namespace ambrisa::sync {
namespace {

namespace catalog = db::catalog;

db::Bytes to_bytes(const std::string& text) { return db::Bytes(text.begin(), text.end()); }

std::string from_bytes(const db::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The system clock may tick finer than microseconds; the cast drops the rest.
db::Timestamp now_utc() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

}  // namespace

std::expected<MobilePairingOffer, SyncError> keep_pairing_offer_open(
    const SyncHostState& state, const std::optional<catalog::AccountPairingIdentity>& account) {
  PairingOfferSlot& slot = *state.pairing_offer_slot;
  // Held across the catalog calls too. Otherwise two callers could both find no open session, and
  // each would cancel and create; this way the second gets the first one's offer.
  const std::lock_guard hold(slot.lock);
  const db::Pool& pool = *state.pool;

  if (!account) {
    if (slot.offer) {
      // One statement both tells whether the cached session is still open and
      // renews its window.
      auto renewed = catalog::keep_qr_pairing_session_open(pool, state.space_id, slot.offer->pairing_session_id);
      if (!renewed) return std::unexpected(SyncError(renewed.error()));
      // False means the cached session is no longer open, and the code goes on to make a new one.
      if (*renewed) return *slot.offer;
    }
    // Runs for an empty slot as well. A session left open in the catalog can't be offered again
    // then, since its secret can't be recovered from the digest.
    if (auto cancelled = catalog::cancel_open_qr_pairing_sessions(pool, state.space_id); !cancelled) {
      return std::unexpected(SyncError(cancelled.error()));
    }
  }

  auto secret = platform::secure_random_bytes(32);
  if (!secret) return std::unexpected(SyncError::secure_random(secret.error().message()));
  const db::Timestamp expires_at = now_utc() + catalog::kPairingSessionWindow;
  const db::Bytes secret_digest = to_bytes(platform::sha256_bytes(*secret));
  auto created = account ? catalog::create_account_pairing_session(pool, state.space_id, secret_digest,
                                                                   state.spki_sha256, expires_at, *account)
                         : catalog::create_qr_pairing_session(pool, state.space_id, secret_digest,
                                                              state.spki_sha256, expires_at);
  if (!created) return std::unexpected(SyncError(created.error()));

  MobilePairingOffer offer;
  offer.pairing_session_id = created->pairing_session_id;
  offer.endpoint = state.endpoint;
  // The catalog gets the raw digest bytes, the offer their base64url text.
  offer.spki_sha256 = platform::base64url_encode(from_bytes(state.spki_sha256));
  offer.one_time_secret = platform::base64url_encode(*secret);
  if (state.direct_config) offer.direct_config = state.direct_config();
  // Built last, because the URI repeats the fields set above.
  offer.qr_uri = pairing_uri(offer.endpoint, offer.pairing_session_id, offer.spki_sha256, offer.one_time_secret,
                             offer.direct_config);
  if (account) {
    // Only an account offer states its expiry. The window of a cached offer is renewed on each
    // call, so a time stored in it would go stale.
    offer.expires_at = created->expires_at;
  } else {
    // Reached only once the session exists, so the slot never holds an offer whose session could
    // not be created.
    slot.offer = offer;
  }
  return offer;
}

}  // namespace ambrisa::sync
