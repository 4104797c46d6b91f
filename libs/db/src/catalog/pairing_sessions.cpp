/*
 * Pairs mobile devices with a space through short-lived sessions. A session is open while it is
 * unexpired, uncancelled and unclaimed, and the functions that test, extend or cancel one repeat
 * those conditions in their SQL. claim_pairing_session is the central path: in one transaction it
 * locks the session, stores the device, makes sure it has a member and marks the session claimed.
 * Sending the same claim again is accepted as a replay. fetch_device_member_context later reads
 * the member and workspaces behind a paired device.
 */
#include "ambrisa/db/catalog/pairing_sessions.hpp"

#include <utility>

#include "ambrisa/db/connection.hpp"
#include "ambrisa/db/row.hpp"
#include "ambrisa/db/spaces.hpp"
#include "ambrisa/platform/utf8.hpp"

namespace ambrisa::db::catalog {
namespace {

DbError invalid_claim() { return DbError(DbErrorCode::InvalidPairingClaim); }
// Shared by an unknown session, a wrong secret, an expired or cancelled session and the wrong
// account device, so the caller cannot tell these apart.
DbError rejected() { return DbError(DbErrorCode::PairingRejected); }
// Used when the session was claimed by another device or under another key, and when a replay no
// longer agrees with the stored device.
DbError already_claimed() { return DbError(DbErrorCode::PairingAlreadyClaimed); }

// Not blank after trimming, and at most `max_bytes` bytes as given.
bool bounded_text(std::string_view text, std::size_t max_bytes) {
  // The limit applies to the untrimmed bytes: 199 letters and two spaces make 201 bytes and fail a
  // limit of 200, although the trimmed text would fit.
  return !platform::trim_unicode_whitespace(text).empty() && text.size() <= max_bytes;
}

// Applied to the names and versions that are stored. bounded_text has already refused blank input,
// so the result is not empty there.
std::string trimmed(std::string_view text) { return std::string(platform::trim_unicode_whitespace(text)); }

// Cut to microseconds, the resolution of a PostgreSQL timestamp.
Timestamp now_utc() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

// The session columns a claim reads and copies onto the device.
struct LockedSession {
  // The space comes from the session row, and the device, the member and the final outcome all use
  // this value.
  platform::Uuid space_id;
  // Having a value here is what turns a claim into a replay.
  std::optional<platform::Uuid> claimed_device_id;
  // Written in the same update as claimed_device_id, so a claimed session also has the key it was
  // claimed with.
  std::optional<std::string> claim_idempotency_key;
  std::optional<Timestamp> cancelled_at;
  // Either "qr" or "pelinor_account", as create_pairing_session writes it. The second kind can be
  // claimed only by the device it names.
  std::string pairing_source;
  std::optional<std::string> account_device_id;
  // The two epochs are copied onto the device, where a later pairing is compared with them to
  // decide whether a revoked device may return.
  std::optional<std::int32_t> account_device_epoch;
  std::optional<std::string> account_host_device_id;
  std::optional<std::int32_t> account_host_device_epoch;
};

std::expected<LockedSession, DbError> read_locked_session(const Row& row) {
  RowReader r(row);
  LockedSession session{
      .space_id = r.get<platform::Uuid>("space_id"),
      .claimed_device_id = r.get<std::optional<platform::Uuid>>("claimed_device_id"),
      .claim_idempotency_key = r.get<std::optional<std::string>>("claim_idempotency_key"),
      .cancelled_at = r.get<std::optional<Timestamp>>("cancelled_at"),
      .pairing_source = r.get<std::string>("pairing_source"),
      .account_device_id = r.get<std::optional<std::string>>("account_device_id"),
      .account_device_epoch = r.get<std::optional<std::int32_t>>("account_device_epoch"),
      .account_host_device_id = r.get<std::optional<std::string>>("account_host_device_id"),
      .account_host_device_epoch = r.get<std::optional<std::int32_t>>("account_host_device_epoch"),
  };
  if (!r.ok()) return std::unexpected(r.error());
  return session;
}

// A replay must come from the device as it was paired: present, not revoked,
// with the same token digest.
std::expected<void, DbError> check_replay(Connection& connection, const PairingClaim& claim,
                                          const platform::Uuid& space_id) {
  // FOR UPDATE holds the device row until the transaction ends, so a revocation or token change
  // cannot slip in between this check and the upsert that follows it.
  auto device = connection.query_optional(
      "SELECT token_sha256, revoked_at FROM paired_devices WHERE device_id = $1 AND space_id = $2 FOR UPDATE",
      {claim.device_id, space_id});
  if (!device) return std::unexpected(device.error());
  // The session was claimed, but its device is no longer present in this space.
  if (!*device) return std::unexpected(already_claimed());
  RowReader r(**device);
  const auto token = r.get<Bytes>("token_sha256");
  const auto revoked = r.get<std::optional<Timestamp>>("revoked_at");
  if (!r.ok()) return std::unexpected(r.error());
  // The upsert that follows overwrites the token digest, so without this comparison a replay could
  // give a paired device a different token.
  if (revoked || token != claim.token_sha256) return std::unexpected(already_claimed());
  return {};
}

// The device's member, creating it (with its upload space, and for a space's
// first member the admin role and the "Family" workspace) when there is none.
std::expected<void, DbError> ensure_member(Connection& connection, const PairingClaim& claim,
                                           const platform::Uuid& space_id) {
  // A device that already has a member keeps it as it is, so replays and renewed pairings add no
  // second member and change neither its name nor its role.
  auto member = connection.query_optional("SELECT member_id FROM member_devices WHERE device_id = $1 AND space_id = $2",
                                          {claim.device_id, space_id});
  if (!member) return std::unexpected(member.error());
  if (*member) return {};
  auto admin = connection.query_one(
      "SELECT EXISTS (SELECT 1 FROM zevir_members WHERE space_id = $1 AND role = 'admin') AS found", {space_id});
  if (!admin) return std::unexpected(admin.error());
  auto has_admin = admin->get<bool>("found");
  if (!has_admin) return std::unexpected(has_admin.error());
  // The test is for an admin and not for an earlier member, so in a space that has members but no
  // admin the next new member becomes admin.
  const std::string role = *has_admin ? "member" : "admin";
  const std::string name = trimmed(claim.display_name);
  const platform::Uuid member_id = platform::Uuid::random_v4();
  // Keeps each SQL text with its parameters, so that the inserts can be gathered first and run by
  // one loop.
  struct Statement {
    std::string_view sql;
    Params params;
  };
  // The member row comes first because the rows after it carry its id.
  std::vector<Statement> statements{
      {"INSERT INTO zevir_members (member_id, space_id, display_name, role) VALUES ($1, $2, $3, $4)",
       {member_id, space_id, name, role}},
      {"INSERT INTO member_devices (space_id, member_id, device_id) VALUES ($1, $2, $3)",
       {space_id, member_id, claim.device_id}},
      {"INSERT INTO member_upload_spaces (upload_space_id, space_id, member_id, display_name) VALUES ($1, $2, $3, $4)",
       {platform::Uuid::random_v4(), space_id, member_id, name + " uploads"}},
  };
  // The workspace and its owner membership are written only together with a new admin. Later
  // members are not added to the workspace here.
  if (role == "admin") {
    const platform::Uuid workspace_id = platform::Uuid::random_v4();
    statements.push_back({"INSERT INTO zevir_workspaces (workspace_id, space_id, name, workspace_kind, "
                          "created_by_member_id) VALUES ($1, $2, 'Family', 'family', $3)",
                          {workspace_id, space_id, member_id}});
    statements.push_back({"INSERT INTO workspace_members (workspace_id, space_id, member_id, role) VALUES ($1, $2, "
                          "$3, 'owner')",
                          {workspace_id, space_id, member_id}});
  }
  // Stops at the first failure. The caller then returns without committing, so the inserts that
  // did succeed are not kept.
  for (const auto& statement : statements) {
    auto done = connection.execute(statement.sql, statement.params);
    if (!done) return std::unexpected(done.error());
  }
  return {};
}

}  // namespace

// Checks the form only: ids that are not blank and take at most 200 bytes, and epochs of 1 or
// more. Whether the account device is the one claiming is decided in claim_pairing_session.
std::expected<void, DbError> validate_account_pairing_identity(const AccountPairingIdentity& identity) {
  if (!bounded_text(identity.account_device_id, 200) || !bounded_text(identity.account_host_device_id, 200) ||
      identity.account_device_epoch <= 0 || identity.account_host_device_epoch <= 0) {
    return std::unexpected(invalid_claim());
  }
  return {};
}

std::expected<CreatedPairingSession, DbError> create_pairing_session(const Pool& pool,
                                                                     const NewPairingSession& session) {
  // An expiry equal to the current time is refused as well, since such a session would never be
  // open.
  if (session.expires_at <= now_utc()) return std::unexpected(DbError(DbErrorCode::InvalidPairingExpiry));
  // ensure_space gets the pool itself and has finished before this function takes a connection, so
  // none is held here while it works.
  if (auto space = ensure_space(pool, session.space_id); !space) return std::unexpected(space.error());
  const platform::Uuid session_id = platform::Uuid::random_v4();
  const auto& account = session.account;
  auto connection = pool.acquire();
  if (!connection) return std::unexpected(connection.error());
  // The optional account sets the source and the four account columns together: a "qr" row has
  // NULL in all four, and a "pelinor_account" row has a value in each.
  auto inserted = (*connection)->execute(
      "INSERT INTO mobile_pairing_sessions (pairing_session_id, space_id, one_time_secret_sha256, tls_spki_sha256, "
      "expires_at, pairing_source, account_device_id, account_device_epoch, account_host_device_id, "
      "account_host_device_epoch) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
      {session_id, session.space_id, session.one_time_secret_sha256, session.tls_spki_sha256, session.expires_at,
       account ? "pelinor_account" : "qr",
       account ? std::optional<std::string>(account->account_device_id) : std::nullopt,
       account ? std::optional<std::int32_t>(account->account_device_epoch) : std::nullopt,
       account ? std::optional<std::string>(account->account_host_device_id) : std::nullopt,
       account ? std::optional<std::int32_t>(account->account_host_device_epoch) : std::nullopt});
  if (!inserted) return std::unexpected(inserted.error());
  return CreatedPairingSession{session_id, session.expires_at};
}

std::expected<CreatedPairingSession, DbError> create_qr_pairing_session(const Pool& pool, const platform::Uuid& space_id,
                                                                        const Bytes& one_time_secret_sha256,
                                                                        const Bytes& tls_spki_sha256,
                                                                        Timestamp expires_at) {
  return create_pairing_session(pool, {space_id, one_time_secret_sha256, tls_spki_sha256, expires_at, std::nullopt});
}

// The identity is validated here because create_pairing_session stores it as given; code that
// calls that function directly with an account has to validate it first.
std::expected<CreatedPairingSession, DbError> create_account_pairing_session(
    const Pool& pool, const platform::Uuid& space_id, const Bytes& one_time_secret_sha256,
    const Bytes& tls_spki_sha256, Timestamp expires_at, const AccountPairingIdentity& account) {
  if (auto valid = validate_account_pairing_identity(account); !valid) return std::unexpected(valid.error());
  return create_pairing_session(pool, {space_id, one_time_secret_sha256, tls_spki_sha256, expires_at, account});
}

// An unknown session counts as not open and is no error. The answer holds only for the moment of
// the query; a claim checks the session again under a row lock.
std::expected<bool, DbError> pairing_session_is_open(const Pool& pool, const platform::Uuid& space_id,
                                                     const platform::Uuid& pairing_session_id) {
  auto connection = pool.acquire();
  if (!connection) return std::unexpected(connection.error());
  auto row = (*connection)->query_one(
      "SELECT EXISTS(SELECT 1 FROM mobile_pairing_sessions WHERE space_id = $1 AND pairing_session_id = $2 AND "
      "expires_at > now() AND cancelled_at IS NULL AND claimed_device_id IS NULL) AS open",
      {space_id, pairing_session_id});
  if (!row) return std::unexpected(row.error());
  return row->get<bool>("open");
}

// Account sessions are left alone, and finding nothing to cancel is still a success.
std::expected<void, DbError> cancel_open_qr_pairing_sessions(const Pool& pool, const platform::Uuid& space_id) {
  auto connection = pool.acquire();
  if (!connection) return std::unexpected(connection.error());
  // Every QR session still open, the never-expiring ones that older versions
  // left behind included.
  auto cancelled = (*connection)->execute(
      "UPDATE mobile_pairing_sessions SET cancelled_at = now() WHERE space_id = $1 AND pairing_source = 'qr' AND "
      "expires_at > now() AND cancelled_at IS NULL AND claimed_device_id IS NULL",
      {space_id});
  if (!cancelled) return std::unexpected(cancelled.error());
  return {};
}

// The new expiry is counted from now and not added to the old one: a window of 60 seconds on a
// session with 300 seconds left shortens it to 60. The WHERE clause matches only a session that is
// still open, so an expired one cannot be revived.
std::expected<bool, DbError> keep_qr_pairing_session_open(const Pool& pool, const platform::Uuid& space_id,
                                                          const platform::Uuid& pairing_session_id,
                                                          std::chrono::seconds window) {
  auto connection = pool.acquire();
  if (!connection) return std::unexpected(connection.error());
  auto renewed = (*connection)->execute(
      "UPDATE mobile_pairing_sessions SET expires_at = now() + make_interval(secs => $3) WHERE space_id = $1 AND "
      "pairing_session_id = $2 AND pairing_source = 'qr' AND expires_at > now() AND cancelled_at IS NULL AND "
      "claimed_device_id IS NULL",
      {space_id, pairing_session_id, static_cast<double>(window.count())});
  if (!renewed) return std::unexpected(renewed.error());
  // False means that no open QR session matched: it is unknown, expired, cancelled, already
  // claimed, or an account session.
  return *renewed == 1;
}

// Works for both kinds of session. A second call returns false, because cancelled_at is set by
// then, and a claimed session is not touched.
std::expected<bool, DbError> cancel_pairing_session(const Pool& pool, const platform::Uuid& space_id,
                                                    const platform::Uuid& pairing_session_id) {
  auto connection = pool.acquire();
  if (!connection) return std::unexpected(connection.error());
  auto cancelled = (*connection)->execute(
      "UPDATE mobile_pairing_sessions SET cancelled_at = now() WHERE pairing_session_id = $1 AND space_id = $2 AND "
      "claimed_device_id IS NULL AND cancelled_at IS NULL AND expires_at > now()",
      {pairing_session_id, space_id});
  if (!cancelled) return std::unexpected(cancelled.error());
  return *cancelled == 1;
}

std::expected<void, DbError> validate_pairing_claim(const PairingClaim& claim) {
  // The platform must match exactly in lower case, so "iOS" is refused. The byte limits count the
  // text as sent, before the trimming done for storage.
  if (!bounded_text(claim.display_name, 120) || (claim.platform != "android" && claim.platform != "ios") ||
      !bounded_text(claim.app_version, 40) || !bounded_text(claim.idempotency_key, 200)) {
    return std::unexpected(invalid_claim());
  }
  return {};
}

// The order of steps matters: the session is locked and judged first, then the device is stored,
// then its member, and the session is marked last. Each early return leaves the transaction
// uncommitted, so a refused claim changes nothing.
std::expected<PairingClaimOutcome, DbError> claim_pairing_session(const Pool& pool, const PairingClaim& claim) {
  if (auto valid = validate_pairing_claim(claim); !valid) return std::unexpected(valid.error());
  auto tx = pool.begin();
  if (!tx) return std::unexpected(tx.error());
  Connection& connection = tx->connection();
  // The row lock makes concurrent claims of one session wait for each other, so the later one is
  // judged by what the earlier one stored. The secret digest is part of the lookup, which makes a
  // wrong secret look like an unknown session. Expiry is measured at claim.claimed_at, and this
  // holds for replays too.
  auto row = connection.query_optional(
      "SELECT space_id, claimed_device_id, claim_idempotency_key, cancelled_at, pairing_source, account_device_id, "
      "account_device_epoch, account_host_device_id, account_host_device_epoch FROM mobile_pairing_sessions WHERE "
      "pairing_session_id = $1 AND one_time_secret_sha256 = $2 AND expires_at > $3 FOR UPDATE",
      {claim.pairing_session_id, claim.one_time_secret_sha256, claim.claimed_at});
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(rejected());
  auto session = read_locked_session(**row);
  if (!session) return std::unexpected(session.error());
  if (session->cancelled_at) return std::unexpected(rejected());
  // An account session names its device in advance. The ids are compared as text, so the stored
  // one must be spelled exactly as to_string() writes it.
  if (session->pairing_source == "pelinor_account" &&
      (!session->account_device_id || *session->account_device_id != claim.device_id.to_string())) {
    return std::unexpected(rejected());
  }
  const bool replayed = session->claimed_device_id.has_value();
  if (replayed) {
    // Both the device and the key must match the first claim: the same device with a new key is
    // refused. A stored key of NULL never equals the claim's key.
    if (*session->claimed_device_id != claim.device_id || session->claim_idempotency_key != claim.idempotency_key) {
      return std::unexpected(already_claimed());
    }
    if (auto ok = check_replay(connection, claim, session->space_id); !ok) return std::unexpected(ok.error());
  }

  // An existing device row is updated only within the same space, and only if it is not revoked. A
  // revoked device returns only when both pairings are account pairings with the same device and
  // host ids, neither epoch is lower and at least one is higher. With stored epochs 3 and 5, a
  // pairing with 4 and 5 is accepted, while 3 and 5 or 4 and 4 are refused.
  auto device = connection.query_optional(
      "INSERT INTO paired_devices (device_id, space_id, display_name, platform, app_version, token_sha256, "
      "pairing_source, account_device_id, account_device_epoch, account_host_device_id, account_host_device_epoch) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) ON CONFLICT (device_id) DO UPDATE SET display_name = "
      "EXCLUDED.display_name, platform = EXCLUDED.platform, app_version = EXCLUDED.app_version, token_sha256 = "
      "EXCLUDED.token_sha256, pairing_source = EXCLUDED.pairing_source, account_device_id = "
      "EXCLUDED.account_device_id, account_device_epoch = EXCLUDED.account_device_epoch, account_host_device_id = "
      "EXCLUDED.account_host_device_id, account_host_device_epoch = EXCLUDED.account_host_device_epoch, last_seen_at "
      "= now(), revoked_at = NULL WHERE paired_devices.space_id = EXCLUDED.space_id AND (paired_devices.revoked_at "
      "IS NULL OR ( paired_devices.pairing_source = 'pelinor_account' AND EXCLUDED.pairing_source = "
      "'pelinor_account' AND EXCLUDED.account_device_id = paired_devices.account_device_id AND "
      "EXCLUDED.account_host_device_id = paired_devices.account_host_device_id AND EXCLUDED.account_device_epoch >= "
      "paired_devices.account_device_epoch AND EXCLUDED.account_host_device_epoch >= "
      "paired_devices.account_host_device_epoch AND (EXCLUDED.account_device_epoch > "
      "paired_devices.account_device_epoch OR EXCLUDED.account_host_device_epoch > "
      "paired_devices.account_host_device_epoch) )) RETURNING device_id",
      {claim.device_id, session->space_id, trimmed(claim.display_name), claim.platform, trimmed(claim.app_version),
       claim.token_sha256, session->pairing_source, session->account_device_id, session->account_device_epoch,
       session->account_host_device_id, session->account_host_device_epoch});
  if (!device) return std::unexpected(device.error());
  // No returned id means that the row exists but failed the WHERE of the upsert: it belongs to
  // another space, or it is revoked and the new pairing does not qualify to restore it.
  if (!*device) return std::unexpected(DbError(DbErrorCode::PairingDeviceConflict));

  // Runs after the upsert, so the device row is already there when member_devices links to it.
  if (auto member = ensure_member(connection, claim, session->space_id); !member) {
    return std::unexpected(member.error());
  }
  // A replay keeps the first claim's key and time, though the upsert above has still refreshed the
  // device's name, version and last_seen_at.
  if (!replayed) {
    auto claimed = connection.execute(
        "UPDATE mobile_pairing_sessions SET claimed_device_id = $2, claim_idempotency_key = $3, claimed_at = $4 "
        "WHERE pairing_session_id = $1",
        {claim.pairing_session_id, claim.device_id, claim.idempotency_key, claim.claimed_at});
    if (!claimed) return std::unexpected(claimed.error());
  }
  // From here on the claim is stored. An error in the reads below does not undo it, and the same
  // claim can be sent again as a replay while the session has not expired.
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());

  PairingClaimOutcome outcome;
  outcome.space_id = session->space_id;
  outcome.device_id = claim.device_id;
  outcome.replayed = replayed;
  auto pooled = pool.acquire();
  if (!pooled) return std::unexpected(pooled.error());
  // The upload space is joined with LEFT JOIN, so a member without one still gives an id and a
  // role, with upload_space_id empty.
  auto context = (*pooled)->query_optional(
      "SELECT member.member_id, member.role, upload.upload_space_id FROM member_devices link JOIN zevir_members "
      "member ON member.member_id = link.member_id AND member.space_id = link.space_id LEFT JOIN member_upload_spaces "
      "upload ON upload.member_id = member.member_id AND upload.space_id = member.space_id WHERE link.device_id = $1 "
      "AND link.space_id = $2",
      {claim.device_id, session->space_id});
  if (!context) return std::unexpected(context.error());
  if (*context) {
    RowReader r(**context);
    outcome.member_id = r.get<platform::Uuid>("member_id");
    outcome.member_role = r.get<std::string>("role");
    outcome.upload_space_id = r.get<std::optional<platform::Uuid>>("upload_space_id");
    if (!r.ok()) return std::unexpected(r.error());
  }
  return outcome;
}

// Both joins for the member are inner joins, so a device without a member and a member without an
// upload space both end in MemberNotAuthorized. This is stricter than the outcome of a claim,
// where the upload space may be absent.
std::expected<DeviceMemberContext, DbError> fetch_device_member_context(const Pool& pool,
                                                                        const platform::Uuid& space_id,
                                                                        const platform::Uuid& device_id) {
  auto connection = pool.acquire();
  if (!connection) return std::unexpected(connection.error());
  auto member = (*connection)->query_optional(
      "SELECT member.member_id, member.display_name, member.role, upload.upload_space_id, upload.display_name AS "
      "upload_space_name FROM member_devices link JOIN zevir_members member ON member.member_id = link.member_id AND "
      "member.space_id = link.space_id JOIN member_upload_spaces upload ON upload.member_id = member.member_id AND "
      "upload.space_id = member.space_id WHERE link.space_id = $1 AND link.device_id = $2",
      {space_id, device_id});
  if (!member) return std::unexpected(member.error());
  if (!*member) return std::unexpected(DbError(DbErrorCode::MemberNotAuthorized));
  // Lists the workspaces of the device's member, oldest first. A member without workspaces gets an
  // empty list and no error.
  auto rows = (*connection)->query(
      "SELECT workspace.workspace_id, workspace.name, workspace.workspace_kind, membership.role FROM "
      "workspace_members membership JOIN zevir_workspaces workspace ON workspace.workspace_id = "
      "membership.workspace_id AND workspace.space_id = membership.space_id JOIN member_devices device ON "
      "device.member_id = membership.member_id AND device.space_id = membership.space_id WHERE membership.space_id = "
      "$1 AND device.device_id = $2 ORDER BY workspace.created_at ASC",
      {space_id, device_id});
  if (!rows) return std::unexpected(rows.error());
  auto workspaces = read_rows<MemberWorkspace>(*rows, [](const Row& row) -> std::expected<MemberWorkspace, DbError> {
    RowReader r(row);
    MemberWorkspace workspace{
        .workspace_id = r.get<platform::Uuid>("workspace_id"),
        .name = r.get<std::string>("name"),
        .workspace_kind = r.get<std::string>("workspace_kind"),
        .role = r.get<std::string>("role"),
    };
    if (!r.ok()) return std::unexpected(r.error());
    return workspace;
  });
  if (!workspaces) return std::unexpected(workspaces.error());
  // The empty case has returned above, so the member row is present here. It is decoded last, once
  // the workspaces are ready to be moved into the same initializer.
  RowReader r(**member);
  DeviceMemberContext context{
      .member_id = r.get<platform::Uuid>("member_id"),
      .display_name = r.get<std::string>("display_name"),
      .role = r.get<std::string>("role"),
      .upload_space_id = r.get<platform::Uuid>("upload_space_id"),
      .upload_space_name = r.get<std::string>("upload_space_name"),
      .workspaces = std::move(*workspaces),
  };
  if (!r.ok()) return std::unexpected(r.error());
  return context;
}

}  // namespace ambrisa::db::catalog
