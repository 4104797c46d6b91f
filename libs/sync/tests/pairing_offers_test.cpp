// Pairing offers against a real catalog: the one live QR offer and its
// renewed window, fresh offers once its session is gone, account offers, and
// the offer's secret, pin and URI.
#include "ambrisa/sync/pairing_offers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ambrisa/platform/base64url.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "ambrisa/testsupport/migrated_database.hpp"
#include "ambrisa/testsupport/sql.hpp"

namespace ambrisa::sync {
namespace {

using platform::Uuid;
using testsupport::run_sql;
using testsupport::sql_text;

// Calls keep_pairing_offer_open against a migrated database and reads the mobile_pairing_sessions
// rows back with SQL, so an offer is checked against what was stored for it. The QR offer is
// remembered in the SyncHostState that is passed in: asking again with the same state reaches the
// remembered offer, while a new state from host() with the same space id stands for a restarted
// host. Every test gets its own fixture and database, so sessions() counts only that test's rows,
// but over all its spaces.
class PairingOffersTest : public ::testing::Test {
 protected:
  // Filled in the body, when db_ is already built, because host() stores the address of its pool.
  PairingOffersTest() { state = host(Uuid::random_v4()); }

  SyncHostState host(const Uuid& space) {
    SyncHostState made;
    made.endpoint = "https://192.168.1.20:6830";
    made.pool = &db_.pool();
    made.space_id = space;
    // One repeated byte, so the tests can write the expected pin out by hand.
    made.spki_sha256 = db::Bytes(32, 0xAB);
    // An empty answer means no direct configuration: "directConfig" is then null in the JSON and
    // absent from the URI.
    made.direct_config = [] { return std::optional<DirectPeerConfig>(); };
    return made;
  }

  // A failure is recorded but the test goes on with a default offer; tests that expect an error
  // call keep_pairing_offer_open themselves.
  MobilePairingOffer offer(const SyncHostState& on, const std::optional<db::catalog::AccountPairingIdentity>& account = {}) {
    auto made = keep_pairing_offer_open(on, account);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().text());
    return made.value_or(MobilePairingOffer{});
  }

  // The expression is pasted into the statement, so it can be any SQL over the row, and its value
  // is compared as text.
  std::string column(const MobilePairingOffer& of, const std::string& expression) {
    return sql_text(pool(), "SELECT " + expression + " FROM mobile_pairing_sessions WHERE pairing_session_id = $1",
                    {of.pairing_session_id});
  }
  std::string sessions(const std::string& where = "true") {
    return sql_text(pool(), "SELECT count(*) FROM mobile_pairing_sessions WHERE " + where);
  }
  // Seconds until the session expires, rounded.
  std::string seconds_left(const MobilePairingOffer& of) {
    // Rounding absorbs the time between request and query: 299.9 seconds left still reads "300",
    // but a delay of over half a second reads "299".
    return column(of, "round(extract(epoch FROM expires_at - now()))");
  }

  const db::Pool& pool() { return db_.pool(); }

  testsupport::MigratedDatabase db_;
  SyncHostState state;
};

// Decodes before hashing because the session row holds the digest of the raw bytes; a digest of
// the text would match no session.
db::Bytes digest_of(const std::string& base64url_secret) {
  const std::string digest = platform::sha256_bytes(platform::base64url_decode(base64url_secret).value_or(""));
  return db::Bytes(digest.begin(), digest.end());
}

TEST_F(PairingOffersTest, ARepeatedQrRequestGetsTheSameOfferAndRenewsItsWindow) {
  const MobilePairingOffer first = offer(state);
  // The window lives only in the row. The offer carries no expiry, so it can stay equal after a
  // renewal.
  EXPECT_FALSE(first.expires_at.has_value());
  EXPECT_EQ(column(first, "pairing_source"), "qr");
  // A finite window, never 'infinity': a code that leaks after the dialog
  // closed stops working.
  EXPECT_EQ(seconds_left(first), "300");

  // Ten seconds left is still open, so the request has to renew this session, and the later 300
  // can only come from a new write.
  run_sql(pool(), "UPDATE mobile_pairing_sessions SET expires_at = now() + interval '10 seconds'");
  const MobilePairingOffer again = offer(state);
  // Covers the secret too. The row keeps only its digest, so the same secret has to come from the
  // host state.
  EXPECT_EQ(again, first);
  EXPECT_EQ(sessions(), "1");
  EXPECT_EQ(seconds_left(first), "300");
}

// The slot's lock spans the whole request: concurrent first requests make
// one session and all get its offer.
TEST_F(PairingOffersTest, ConcurrentQrRequestsShareOneOffer) {
  // Sized before the threads start, so each reference stays valid and each thread writes its own
  // element.
  std::vector<MobilePairingOffer> offers(4);
  {
    // Leaving this block joins the threads, so the offers are read only after all four requests
    // are done.
    std::vector<std::jthread> requests;
    for (auto& slot : offers) requests.emplace_back([this, &slot] { slot = offer(state); });
  }
  // Four failed requests would also compare equal, as default offers; the check inside offer() and
  // the row count catch that.
  for (const auto& each : offers) EXPECT_EQ(each, offers[0]);
  EXPECT_EQ(sessions(), "1");
}

TEST_F(PairingOffersTest, TheSecretPinAndUriOfAnOffer) {
  const MobilePairingOffer made = offer(state);
  // 32 bytes are 256 bits at 6 bits a character, so unpadded base64url takes 43 characters.
  for (const std::string& text : {made.one_time_secret, made.spki_sha256}) {
    EXPECT_EQ(text.size(), 43u) << text;
    EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << text;
  }
  EXPECT_EQ(platform::base64url_decode(made.spki_sha256), std::string(32, '\xAB'));
  // The row holds the digest of the 32 decoded bytes, not of the text.
  EXPECT_EQ(column(made, "encode(one_time_secret_sha256, 'hex')"),
            platform::sha256_hex(platform::base64url_decode(made.one_time_secret).value()));
  std::string pin_hex;
  for (int i = 0; i < 32; ++i) pin_hex += "ab";
  EXPECT_EQ(column(made, "encode(tls_spki_sha256, 'hex')"), pin_hex);
  // Only the endpoint needs percent-encoding (":" becomes %3A, "/" becomes %2F); the id, pin and
  // secret use characters that may stand in a query as they are.
  EXPECT_EQ(made.qr_uri, "ambrisa-sync://pair?v=1&endpoint=https%3A%2F%2F192.168.1.20%3A6830&pairingSessionId=" +
                             made.pairing_session_id.to_string() + "&spkiSha256=" + made.spki_sha256 +
                             "&oneTimeSecret=" + made.one_time_secret);
  EXPECT_EQ(write_pairing_offer(made), R"({"pairingSessionId":")" + made.pairing_session_id.to_string() +
                                           R"(","endpoint":"https://192.168.1.20:6830","spkiSha256":")" +
                                           made.spki_sha256 + R"(","oneTimeSecret":")" + made.one_time_secret +
                                           R"(","expiresAt":null,"qrUri":")" + made.qr_uri +
                                           R"(","directConfig":null})");
}

TEST_F(PairingOffersTest, AnOfferCarriesTheDirectConfiguration) {
  DirectPeerConfig config;
  config.node_id = "node";
  config.peer_id = "peer";
  config.network_secret = std::string(32, 's');
  config.virtual_ipv4 = "10.0.0.2";
  config.target_ipv4 = "10.0.0.1";
  config.target_port = 6830;
  config.loopback_port = 16830;
  config.external_node = "tcp://relay.example:11010";
  // Set before the first request, so the QR offer is built with it.
  state.direct_config = [config] { return std::optional<DirectPeerConfig>(config); };
  const MobilePairingOffer made = offer(state);
  ASSERT_EQ(made.direct_config, config);
  const std::string marker = "&directConfig=";
  const auto at = made.qr_uri.find(marker);
  ASSERT_NE(at, std::string::npos) << made.qr_uri;
  EXPECT_LT(made.qr_uri.find("&oneTimeSecret="), at);
  // Decodes everything after the marker, so the configuration has to be the last parameter. The
  // p2pOnly and relay fields are expected although the test sets none of them.
  EXPECT_EQ(platform::base64url_decode(made.qr_uri.substr(at + marker.size())),
            R"({"nodeId":"node","peerId":"peer","networkSecret":")" + std::string(32, 's') +
                R"(","virtualIpv4":"10.0.0.2","targetIpv4":"10.0.0.1","targetPort":6830,"loopbackPort":16830,)"
                R"("p2pOnly":true,"relayMode":"disabled","relayData":false,"relayNetworkWhitelist":[],)"
                R"("externalNode":"tcp://relay.example:11010"})");
}

// Once the cached session is claimed, cancelled or expired, the next request
// makes a new session and secret.
TEST_F(PairingOffersTest, AGoneSessionGivesANewOffer) {
  // The empty statement marks the ending that goes through claim_pairing_session instead of an
  // update.
  const std::vector<std::pair<std::string, std::string>> endings = {
      {"cancelled", "UPDATE mobile_pairing_sessions SET cancelled_at = now() WHERE pairing_session_id = $1"},
      {"expired", "UPDATE mobile_pairing_sessions SET expires_at = now() - interval '1 second' WHERE "
                  "pairing_session_id = $1"},
      {"claimed", ""},
  };
  // The rounds share one state: the offer left open by one round is the one the next round gets
  // first and then ends.
  for (const auto& [ending, statement] : endings) {
    const MobilePairingOffer first = offer(state);
    if (statement.empty()) {
      const db::catalog::PairingClaim claim{
          .display_name = "Phone",
          .platform = "android",
          .app_version = "1.0",
          .idempotency_key = "claim-" + first.pairing_session_id.to_string(),
          .pairing_session_id = first.pairing_session_id,
          .one_time_secret_sha256 = digest_of(first.one_time_secret),
          .device_id = Uuid::random_v4(),
          .token_sha256 = db::Bytes(32, static_cast<std::uint8_t>(ending.size())),
          .claimed_at = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now())};
      auto claimed = db::catalog::claim_pairing_session(pool(), claim);
      ASSERT_TRUE(claimed.has_value()) << claimed.error().message();
    } else {
      run_sql(pool(), statement, {first.pairing_session_id});
    }
    const MobilePairingOffer next = offer(state);
    EXPECT_NE(next.pairing_session_id, first.pairing_session_id) << ending;
    EXPECT_NE(next.one_time_secret, first.one_time_secret) << ending;
    // Asking once more shows that the replacement is remembered as well, not made anew for each
    // request.
    EXPECT_EQ(offer(state), next) << ending;
  }
}

// A host that starts again (an empty slot) cancels the open QR sessions it
// left, the never-expiring ones older versions wrote included; another
// space's sessions are not its own and stay as they are.
TEST_F(PairingOffersTest, ARestartedHostCancelsItsLeftOverQrSessions) {
  const MobilePairingOffer before = offer(state);
  // Written straight to the table, since the QR offers made here have a finite window. The digest
  // and pin can share $2 because only the space and the open state matter.
  run_sql(pool(),
          "INSERT INTO mobile_pairing_sessions (pairing_session_id, space_id, one_time_secret_sha256, "
          "tls_spki_sha256, expires_at) VALUES (gen_random_uuid(), $1, $2, $2, 'infinity')",
          {state.space_id, db::Bytes(32, 1)});
  SyncHostState other_space = host(Uuid::random_v4());
  const MobilePairingOffer foreign = offer(other_space);

  SyncHostState restarted = host(state.space_id);
  const MobilePairingOffer after = offer(restarted);
  EXPECT_NE(after.pairing_session_id, before.pairing_session_id);
  // The two are the offer from before the restart and the 'infinity' row; the new offer and the
  // other space's stay open.
  EXPECT_EQ(sessions("cancelled_at IS NOT NULL"), "2");
  EXPECT_EQ(column(foreign, "cancelled_at IS NULL"), "true");
  EXPECT_EQ(offer(other_space), foreign);
}

TEST_F(PairingOffersTest, AccountOffersExpireAndLeaveTheQrOfferAlone) {
  const MobilePairingOffer qr = offer(state);
  const db::catalog::AccountPairingIdentity identity{"phone-1", "host-1", 1, 1};
  const MobilePairingOffer account = offer(state, identity);
  ASSERT_TRUE(account.expires_at.has_value());
  // The cast drops fractions, so a fresh 300 second window usually counts as 299; the lower bound
  // of 298 leaves room for a slow run.
  const auto ahead = std::chrono::duration_cast<std::chrono::seconds>(*account.expires_at - std::chrono::system_clock::now());
  EXPECT_GE(ahead.count(), 298);
  EXPECT_LE(ahead.count(), 300);
  EXPECT_EQ(column(account, "pairing_source"), "pelinor_account");
  EXPECT_EQ(column(account, "account_device_id || '/' || account_device_epoch"), "phone-1/1");
  EXPECT_NE(write_pairing_offer(account).find(R"("expiresAt":")"), std::string::npos);
  EXPECT_EQ(column(qr, "cancelled_at IS NULL"), "true");
  EXPECT_EQ(offer(state), qr);

  // One character over the longest accepted id; the last check of this test passes with 200.
  const std::string long_id(201, 'x');
  // Each entry breaks one field: a blank or overlong first id, an overlong second id, and a zero
  // in either number.
  const std::vector<db::catalog::AccountPairingIdentity> refused = {
      {" \t", "host-1", 1, 1}, {long_id, "host-1", 1, 1}, {"phone-1", long_id, 1, 1}, {"phone-1", "host-1", 0, 1},
      {"phone-1", "host-1", 1, 0}};
  for (const auto& bad : refused) {
    auto made = keep_pairing_offer_open(state, bad);
    ASSERT_FALSE(made.has_value()) << bad.account_device_id;
    EXPECT_EQ(made.error().text(), "mobile pairing claim fields are invalid");
    EXPECT_EQ(made.error().kind(), SyncErrorKind::catalog);
  }
  // The QR session and the one valid account session: the refused identities wrote no row.
  EXPECT_EQ(sessions(), "2");
  EXPECT_TRUE(keep_pairing_offer_open(state, db::catalog::AccountPairingIdentity{std::string(200, 'x'), "h", 1, 1}));
}

TEST_F(PairingOffersTest, ACatalogFailureIsReturnedAndTheCacheKept) {
  const MobilePairingOffer qr = offer(state);
  // Renaming the table makes the catalog statement fail while the session row itself survives.
  run_sql(pool(), "ALTER TABLE mobile_pairing_sessions RENAME TO mobile_pairing_sessions_away");
  auto failed = keep_pairing_offer_open(state);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), SyncErrorKind::catalog);
  EXPECT_NE(failed.error().text().find("mobile_pairing_sessions"), std::string::npos) << failed.error().text();
  run_sql(pool(), "ALTER TABLE mobile_pairing_sessions_away RENAME TO mobile_pairing_sessions");
  // The row is still open once the table is back, so the same offer returns only if the failed
  // request left the remembered one in place.
  EXPECT_EQ(offer(state), qr);
}

}  // namespace
}  // namespace ambrisa::sync
