// Phone pairing against a real catalog: sessions and their finite QR window,
// the claim with its replay and member creation, and the member context.
#include "ambrisa/db/catalog/pairing_sessions.hpp"

#include "catalog_fixture.hpp"

namespace ambrisa::db::catalog::testing {
namespace {

// 32 bytes is the length of a SHA-256 digest. Different fill values keep secrets and tokens
// distinct within a test.
Bytes digest(std::uint8_t fill) { return Bytes(32, fill); }

// PostgreSQL keeps timestamps to the microsecond while the system clock may be finer, so the value
// is cut to what the database can hold.
Timestamp now_plus(std::chrono::seconds offset) {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now() + offset);
}

class PairingTest : public CatalogTest {
 protected:
  void SetUp() override { space = make_space(); }

  // Opens a session that lasts 300 seconds. A fatal assertion cannot be used in a function that
  // returns a value, so a failed creation is recorded with EXPECT and a default Uuid is returned.
  Uuid qr_session(std::uint8_t secret = 1) {
    auto created = create_qr_pairing_session(pool(), space, digest(secret), digest(9), now_plus(std::chrono::seconds(300)));
    EXPECT_TRUE(created.has_value()) << (created ? "" : created.error().message());
    return created ? created->pairing_session_id : Uuid{};
  }

  // The default secret matches that of qr_session, so claim(qr_session(), device) is accepted as
  // it stands. The spaces around the name are there to be trimmed. Each call reads the clock
  // again, so two otherwise equal claims still differ in claimed_at.
  PairingClaim claim(const Uuid& session, const Uuid& device, std::string key = "key-1", std::uint8_t secret = 1) {
    return PairingClaim{.display_name = "  Ana's phone ",
                        .platform = "ios",
                        .app_version = "2.1",
                        .idempotency_key = std::move(key),
                        .pairing_session_id = session,
                        .one_time_secret_sha256 = digest(secret),
                        .device_id = device,
                        .token_sha256 = digest(7),
                        .claimed_at = now_plus(std::chrono::seconds(0))};
  }

  Uuid space;
};

// The role depends on the order of claims: the first phone in an empty space becomes admin and
// owns the Family workspace, the next one is a plain member.
TEST_F(PairingTest, FirstClaimMakesTheAdminAndASecondPhoneAMember) {
  const Uuid first_device = Uuid::random_v4();
  auto first = claim_pairing_session(pool(), claim(qr_session(), first_device));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_FALSE(first->replayed);
  EXPECT_EQ(first->space_id, space);
  EXPECT_EQ(first->member_role, "admin");
  ASSERT_TRUE(first->upload_space_id.has_value());
  auto context = fetch_device_member_context(pool(), space, first_device);
  ASSERT_TRUE(context.has_value()) << context.error().message();
  EXPECT_EQ(context->display_name, "Ana's phone");
  // The upload space takes its name from the trimmed display name, "Ana's phone" plus " uploads".
  EXPECT_EQ(context->upload_space_name, "Ana's phone uploads");
  ASSERT_EQ(context->workspaces.size(), 1u);
  EXPECT_EQ(context->workspaces[0].name, "Family");
  EXPECT_EQ(context->workspaces[0].workspace_kind, "family");
  EXPECT_EQ(context->workspaces[0].role, "owner");
  EXPECT_EQ(count("SELECT count(*) FROM paired_devices WHERE display_name = 'Ana''s phone'"), 1);

  // The secret must be 2 on both sides, for the session and for the claim.
  auto second_claim = claim(qr_session(2), Uuid::random_v4(), "key-2", 2);
  // claim() gives the same token digest to each device, so the second phone needs one of its own.
  second_claim.token_sha256 = digest(8);
  auto second = claim_pairing_session(pool(), second_claim);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->member_role, "member");
  // A second member is put into no workspace, so the list is empty.
  EXPECT_TRUE(fetch_device_member_context(pool(), space, second_claim.device_id).value().workspaces.empty());
}

TEST_F(PairingTest, ARepeatedClaimReplaysAndOthersAreRefused) {
  const Uuid session = qr_session();
  const Uuid device = Uuid::random_v4();
  auto first = claim_pairing_session(pool(), claim(session, device));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // Read before the replay, whose own claimed_at is later. The comparison below then proves that a
  // replay returns the first result without moving the stored time.
  auto claimed_at = sql("SELECT claimed_at FROM mobile_pairing_sessions WHERE pairing_session_id = $1", {session});
  auto replay = claim_pairing_session(pool(), claim(session, device));
  ASSERT_TRUE(replay.has_value()) << replay.error().message();
  EXPECT_TRUE(replay->replayed);
  EXPECT_EQ(replay->member_id, first->member_id);
  EXPECT_EQ(count("SELECT count(*) FROM zevir_members WHERE space_id = $1", {space}), 1);
  EXPECT_EQ(sql("SELECT claimed_at FROM mobile_pairing_sessions WHERE pairing_session_id = $1", {session})[0]
                .get<Timestamp>("claimed_at")
                .value(),
            claimed_at[0].get<Timestamp>("claimed_at").value());

  auto other_token = claim(session, device);
  other_token.token_sha256 = digest(3);
  struct Case {
    const char* name;
    PairingClaim request;
  };
  // Each request has the right secret and differs from the accepted claim in one thing only: key,
  // device or token. All three must match for a replay.
  const Case cases[] = {
      {"the same device with another key", claim(session, device, "key-2")},
      {"another device with the same key", claim(session, Uuid::random_v4())},
      {"a replay with another token", other_token},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = claim_pairing_session(pool(), c.request);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "mobile pairing session was already claimed by a different request");
  }
  sql("UPDATE paired_devices SET revoked_at = now() WHERE device_id = $1", {device});
  // This is the very request that was replayed above; once its device is revoked it is refused
  // like a different one.
  auto revoked = claim_pairing_session(pool(), claim(session, device));
  ASSERT_FALSE(revoked.has_value());
  EXPECT_EQ(revoked.error().message(), "mobile pairing session was already claimed by a different request");
}

TEST_F(PairingTest, ExpiredCancelledOrMismatchedSessionsRefuseTheirClaim) {
  const char* rejected = "mobile pairing session is invalid, expired, cancelled, or secret-mismatched";
  const Uuid expiring = qr_session();
  auto late = claim(expiring, Uuid::random_v4());
  // The session ends about 300 seconds from now and the claim is dated 301, so the test needs no
  // waiting: the expiry is judged by the claim's own claimed_at.
  late.claimed_at = now_plus(std::chrono::seconds(301));
  const Uuid cancelled = qr_session(4);
  ASSERT_TRUE(cancel_pairing_session(pool(), space, cancelled).value());
  struct Case {
    const char* name;
    PairingClaim request;
  };
  // The four causes share one message, so the caller cannot tell which of them applied. In the
  // second case the session holds secret 5 and the claim brings 6; the third has the right secret,
  // 4, and fails only because of the cancellation.
  const Case cases[] = {
      {"claimed after the expiry", late},
      {"another secret", claim(qr_session(5), Uuid::random_v4(), "k", 6)},
      {"cancelled", claim(cancelled, Uuid::random_v4(), "k", 4)},
      {"unknown session", claim(Uuid::random_v4(), Uuid::random_v4())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = claim_pairing_session(pool(), c.request);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), rejected);
  }
  // A refused claim must not leave a device row behind.
  EXPECT_EQ(count("SELECT count(*) FROM paired_devices"), 0);
}

TEST_F(PairingTest, QrSessionsHaveAFiniteRenewedWindow) {
  const Uuid session = qr_session();
  EXPECT_TRUE(keep_qr_pairing_session_open(pool(), space, session).value());
  // The window is about 300 seconds from now, with ten either way for the time the calls take. The
  // test has one session so far, hence the count of 1.
  EXPECT_EQ(count("SELECT count(*) FROM mobile_pairing_sessions WHERE expires_at <> 'infinity'::timestamptz AND "
                  "expires_at BETWEEN now() + interval '290 seconds' AND now() + interval '310 seconds'"),
            1);
  EXPECT_TRUE(pairing_session_is_open(pool(), space, session).value());
  // A session whose window has passed can be neither renewed nor claimed.
  sql("UPDATE mobile_pairing_sessions SET expires_at = now() - interval '1 second' WHERE pairing_session_id = $1",
      {session});
  // A closed session is an ordinary false, not an error, so value() can be called on the result.
  EXPECT_FALSE(keep_qr_pairing_session_open(pool(), space, session).value());
  EXPECT_FALSE(pairing_session_is_open(pool(), space, session).value());
  EXPECT_FALSE(claim_pairing_session(pool(), claim(session, Uuid::random_v4())).has_value());
  // A new offer cancels the open QR sessions left behind, never-expiring ones included.
  const Uuid open = qr_session(2);
  const Uuid legacy = qr_session(3);
  // Set directly in SQL, because qr_session gives its sessions a finite end.
  sql("UPDATE mobile_pairing_sessions SET expires_at = 'infinity' WHERE pairing_session_id = $1", {legacy});
  ASSERT_TRUE(cancel_open_qr_pairing_sessions(pool(), space).has_value());
  EXPECT_FALSE(pairing_session_is_open(pool(), space, open).value());
  EXPECT_FALSE(pairing_session_is_open(pool(), space, legacy).value());
}

TEST_F(PairingTest, CreationChecks) {
  auto past = create_qr_pairing_session(pool(), space, digest(1), digest(2), now_plus(std::chrono::seconds(-1)));
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().message(), "mobile pairing expiry must be in the future");
  // Valid in each field; the copies below spoil one field each, so a refusal can be traced to that
  // field.
  const AccountPairingIdentity good{"phone", "host", 1, 1};
  auto bad = good;
  bad.account_device_id = std::string(201, 'p');
  auto zero = good;
  zero.account_host_device_epoch = 0;
  auto blank = good;
  blank.account_host_device_id = "  ";
  for (const auto& identity : {bad, zero, blank}) {
    auto created = create_account_pairing_session(pool(), space, digest(1), digest(2),
                                                  now_plus(std::chrono::seconds(300)), identity);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().message(), "mobile pairing claim fields are invalid");
  }
  auto longest = good;
  // 200 characters is the longest device id accepted; the 201 above is the first refused.
  longest.account_device_id = std::string(200, 'p');
  EXPECT_TRUE(create_account_pairing_session(pool(), space, digest(1), digest(2), now_plus(std::chrono::seconds(300)),
                                             longest)
                  .has_value());
  // A space that had no row yet is made on the way.
  EXPECT_TRUE(create_qr_pairing_session(pool(), Uuid::random_v4(), digest(1), digest(2),
                                        now_plus(std::chrono::seconds(300)))
                  .has_value());
  // Only the session with the longest id counts: the three refused identities wrote no row, and QR
  // sessions have another pairing source.
  EXPECT_EQ(count("SELECT count(*) FROM mobile_pairing_sessions WHERE pairing_source = 'pelinor_account'"), 1);
}

TEST_F(PairingTest, AccountSessionsMatchTheDeviceIdExactly) {
  const Uuid device = Uuid::random_v4();
  // The same UUID in capitals. It names the same device, but the session stores text, and that
  // text is compared exactly. The cast to unsigned char is needed because toupper is undefined for
  // negative values.
  std::string upper = device.to_string();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Uses the secret digest(1) that claim() sends by default, so a refusal below can only come from
  // the device id.
  auto account_session = [&](const std::string& device_text, std::int32_t epoch) {
    return create_account_pairing_session(pool(), space, digest(1), digest(2), now_plus(std::chrono::seconds(300)),
                                          {device_text, "host", epoch, 1})
        .value()
        .pairing_session_id;
  };
  auto refused = claim_pairing_session(pool(), claim(account_session(upper, 1), device));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "mobile pairing session is invalid, expired, cancelled, or secret-mismatched");
  auto paired = claim_pairing_session(pool(), claim(account_session(device.to_string(), 1), device));
  ASSERT_TRUE(paired.has_value()) << paired.error().message();
  // Revoked, then paired again through the account with a higher epoch: same member.
  sql("UPDATE paired_devices SET revoked_at = now() WHERE device_id = $1", {device});
  // A new session, epoch and key, but the same device and token. The revoked pairing comes back to
  // life under its old member, leaving one active device row.
  auto again = claim_pairing_session(pool(), claim(account_session(device.to_string(), 2), device, "key-2"));
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->member_id, paired->member_id);
  EXPECT_EQ(count("SELECT count(*) FROM paired_devices WHERE revoked_at IS NULL"), 1);
}

TEST_F(PairingTest, ClaimFieldsAndForeignDevices) {
  const Uuid session = qr_session();
  auto c = claim(session, Uuid::random_v4());
  struct Case {
    const char* name;
    // Lambdas without captures convert to a plain function pointer, which lets the cases sit in a
    // simple array. Each one changes a single field of a valid claim.
    void (*change)(PairingClaim&);
    bool valid;
  };
  // The name limit is tested on both sides, 120 bytes accepted and 121 refused. The platform must
  // be lower case, as in the "ios" of the base claim.
  const Case cases[] = {
      {"name of 120 bytes", [](PairingClaim& p) { p.display_name = std::string(120, 'n'); }, true},
      {"name of 121 bytes", [](PairingClaim& p) { p.display_name = std::string(121, 'n'); }, false},
      {"platform in other letter case", [](PairingClaim& p) { p.platform = "iOS"; }, false},
      {"blank version", [](PairingClaim& p) { p.app_version = " "; }, false},
      {"version of 41 bytes", [](PairingClaim& p) { p.app_version = std::string(41, 'v'); }, false},
      {"key of 201 bytes", [](PairingClaim& p) { p.idempotency_key = std::string(201, 'k'); }, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    auto changed = c;
    test.change(changed);
    // Only the validator runs here, so the session stays unclaimed for the foreign device below.
    EXPECT_EQ(validate_pairing_claim(changed).has_value(), test.valid);
  }
  // A device paired in another space keeps its pairing there.
  const Uuid other_space = make_space();
  const Uuid foreign = make_device(other_space, "elsewhere");
  auto conflict = claim_pairing_session(pool(), claim(session, foreign));
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().message(), "mobile device identity or token conflicts with its existing pairing");
  // The refusal does not use up the session; another phone can still claim it.
  EXPECT_TRUE(pairing_session_is_open(pool(), space, session).value());
  // The device exists, but only in the other space, so looking it up in this one is an
  // authorization error and not an empty context.
  auto unknown = fetch_device_member_context(pool(), space, foreign);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "member is not authorized for this operation");
}

}  // namespace
}  // namespace ambrisa::db::catalog::testing
