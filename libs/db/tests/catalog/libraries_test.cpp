/*
 * Checks how libraries, sources, devices and assets of a space are tied together, by calling the
 * catalog functions and then reading both their results and the table rows. Sources are either
 * inserted by the fixture, which leaves them unbound, or registered through
 * upsert_managed_library, which also binds them to the system library. The listings are not pure
 * reads: they can add missing grants or name a new operation owner, so the place of a listing call
 * within a test matters. Several tests repeat a call with a fresh space to show that rows of
 * another space stay out of reach.
 */
#include "ambrisa/db/catalog/libraries.hpp"
#include "ambrisa/db/catalog/sources.hpp"
#include "ambrisa/db/spaces.hpp"
#include "catalog_fixture.hpp"

#include <future>

namespace ambrisa::db::catalog {
namespace {

using testing::CatalogTest;

class LibrariesTest : public CatalogTest {};

TEST_F(LibrariesTest, SystemLibraryIsCreatedOnceAndTopsUpMembershipsAndGrants) {
  Uuid space = make_space();
  Uuid first = make_source(space, "/a");
  Uuid second = make_source(space, "/b");
  // The shared asset has a file in both sources, so there are four files but three assets.
  // Memberships count assets, hence the 3 expected below.
  Uuid shared = make_asset(space, first);
  add_file(second, shared, "shared.jpg");
  make_asset(space, first);
  make_asset(space, second);
  Uuid phone = make_device(space, "Phone");
  make_device(space, "Old phone", /*revoked=*/true);

  auto library = ensure_system_library(pool(), space);
  ASSERT_TRUE(library) << library.error().message();
  // The counts below are taken after this second call, so they also show that repeating it adds no
  // rows.
  auto again = ensure_system_library(pool(), space);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *library);
  EXPECT_EQ(count("SELECT count(*) FROM zevir_libraries WHERE space_id = $1 AND is_system AND name = 'Library'",
                  {space}),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM library_source_bindings WHERE library_id = $1", {*library}), 2);
  EXPECT_EQ(count("SELECT count(*) FROM library_asset_memberships WHERE library_id = $1", {*library}), 3);
  EXPECT_EQ(count("SELECT count(*) FROM device_library_grants WHERE library_id = $1 AND device_id = $2 AND "
                  "is_default_upload_target",
                  {*library, phone}),
            1);
  // Without the device filter the count is still 1, so the revoked phone received no grant.
  EXPECT_EQ(count("SELECT count(*) FROM device_library_grants WHERE library_id = $1", {*library}), 1);
}

TEST_F(LibrariesTest, ConcurrentEnsuresCreateOneSystemLibrary) {
  Uuid space = make_space();
  std::vector<std::future<std::expected<Uuid, DbError>>> calls;
  for (int i = 0; i < 6; ++i) {
    // The lambda borrows the local space. That holds even when an assertion leaves the test early,
    // because the futures are destroyed first and the destructor of a std::async future waits for
    // its task.
    calls.push_back(std::async(std::launch::async, [&] { return ensure_system_library(pool(), space); }));
  }
  std::optional<Uuid> seen;
  for (auto& call : calls) {
    auto id = call.get();
    ASSERT_TRUE(id) << id.error().message();
    if (seen) {
      EXPECT_EQ(*id, *seen);
    }
    // Each identifier is compared with the one before it, which makes all six equal by the end.
    seen = *id;
  }
  EXPECT_EQ(count("SELECT count(*) FROM zevir_libraries WHERE space_id = $1", {space}), 1);
}

TEST_F(LibrariesTest, TwoRegisteredSourcesShareTheSystemLibraryAndShowInTheConnectionsView) {
  Uuid space = Uuid::random_v4();  // not yet in the catalog: registration makes it
  auto first = upsert_managed_library(pool(), space, Uuid::random_v4(), "D:\\Pictures\\2024\\", "local");
  ASSERT_TRUE(first) << first.error().message();
  auto second = upsert_managed_library(pool(), space, Uuid::random_v4(), "/mnt/share", "network");
  ASSERT_TRUE(second) << second.error().message();
  Uuid phone = make_device(space, "Phone");
  auto libraries = list_zevir_libraries(pool(), space);
  ASSERT_TRUE(libraries) << libraries.error().message();
  // Two registrations in a space that did not exist yet must end in one library, not one each.
  ASSERT_EQ(libraries->size(), 1U);
  const Uuid system = libraries->front().library_id;
  EXPECT_TRUE(libraries->front().is_system);
  EXPECT_EQ(libraries->front().name, "Library");

  // The phone paired after the library existed gets its default grant on the next ensure.
  ASSERT_TRUE(ensure_space(pool(), space));
  auto view = list_library_connections(pool(), space);
  ASSERT_TRUE(view) << view.error().message();
  ASSERT_EQ(view->sources.size(), 2U);
  // Ordered by the coalesced name (the root path here), shown by the last segment.
  EXPECT_EQ(view->sources[0].root_path, "/mnt/share");
  EXPECT_EQ(view->sources[0].display_name, "share");
  EXPECT_EQ(view->sources[1].display_name, "2024");
  for (const auto& source : view->sources) {
    EXPECT_EQ(source.operation_owner_library_id, system);
  }
  ASSERT_EQ(view->devices.size(), 1U);
  EXPECT_EQ(view->devices[0].availability, "online");
  // One device edge and two source edges, with the device edge first; the index loop below relies
  // on that order.
  ASSERT_EQ(view->edges.size(), 3U);
  // A connection id joins the kind, the library and the connected node with colons, so it can be
  // built again from its parts.
  EXPECT_EQ(view->edges[0].connection_id, "device:" + system.to_string() + ":" + phone.to_string());
  EXPECT_TRUE(view->edges[0].is_default_upload_target);
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(view->edges[i].edge_kind, "source");
    EXPECT_TRUE(view->edges[i].operation_owner);
    EXPECT_EQ(view->edges[i].connection_id, "source:" + system.to_string() + ":" + view->edges[i].source_id->to_string());
  }
  auto summary = fetch_zevir_library_summary(pool(), space, system);
  ASSERT_TRUE(summary && *summary);
  // Nodes are sources and devices together: two sources and one phone.
  EXPECT_EQ((*summary)->node_count, 3);
}

TEST_F(LibrariesTest, RegisteringAKnownRootKeepsItsIdentifierAndComesBackOnline) {
  Uuid space = make_space();
  auto first = upsert_managed_library(pool(), space, Uuid::random_v4(), "/photos", "local");
  ASSERT_TRUE(first);
  auto offline = set_library_availability(pool(), space, *first, "offline", std::string("not mounted"));
  ASSERT_TRUE(offline);
  EXPECT_TRUE(*offline);
  // A source of another space is reported as false, not as an error, just like one that was not
  // found.
  auto other_space = set_library_availability(pool(), make_space(), *first, "offline", std::nullopt);
  ASSERT_TRUE(other_space);
  EXPECT_FALSE(*other_space);
  // A new random identifier is offered for a root already known in this space. The stored one
  // wins, while the source kind changes to removable, the availability returns to online and the
  // old error is cleared.
  auto again = upsert_managed_library(pool(), space, Uuid::random_v4(), "/photos", "removable");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  auto source = fetch_managed_library(pool(), space, *first);
  ASSERT_TRUE(source && *source);
  EXPECT_EQ((*source)->availability, "online");
  EXPECT_EQ((*source)->source_kind, "removable");
  EXPECT_FALSE((*source)->last_error);
  // Other letter case is another root.
  auto upper = upsert_managed_library(pool(), space, Uuid::random_v4(), "/PHOTOS", "local");
  ASSERT_TRUE(upper);
  EXPECT_NE(*upper, *first);
  auto listed = list_managed_libraries(pool(), space);
  ASSERT_TRUE(listed);
  // Three registrations leave two rows, since the second one of /photos updated the first.
  ASSERT_EQ(listed->size(), 2U);
  EXPECT_EQ((*listed)[0].library_id, *first);
  auto foreign = fetch_managed_library(pool(), make_space(), *first);
  ASSERT_TRUE(foreign);
  EXPECT_FALSE(*foreign);
}

TEST_F(LibrariesTest, BindingOutsideTheSpaceIsRefusedAndWritesNothing) {
  Uuid space = make_space();
  Uuid other = make_space();
  Uuid library = make_library(space, "Travel");
  Uuid foreign_library = make_library(other, "Travel");
  Uuid source = make_source(space, "/a");
  Uuid foreign_source = make_source(other, "/a");
  // Both mismatches are tried: the space's own library with a foreign source, and a foreign
  // library with its own source. Checking only one side would let the other pair through.
  for (auto [lib, src] : {std::pair{library, foreign_source}, std::pair{foreign_library, source}}) {
    auto bound = bind_source_to_library(pool(), space, lib, src);
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error().message(), "source and Library do not belong to the requested Space");
  }
  // The count has no filter, so a binding written under either space would show.
  EXPECT_EQ(count("SELECT count(*) FROM library_source_bindings"), 0);
}

TEST_F(LibrariesTest, OwnershipGoesToTheFirstBindingAndIsRepairedByTheListing) {
  Uuid space = make_space();
  Uuid travel = make_library(space, "Travel");
  Uuid family = make_library(space, "Family");
  Uuid source = make_source(space, "/a");
  Uuid asset = make_asset(space, source);
  auto first = bind_source_to_library(pool(), space, travel, source);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->operation_owner);
  // Binding the same pair again returns an equal edge, still the owner, so a caller may repeat the
  // call.
  auto twice = bind_source_to_library(pool(), space, travel, source);
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice, *first);
  auto second = bind_source_to_library(pool(), space, family, source);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->operation_owner);
  // One asset counts twice here because each of the two libraries holds its own membership for it.
  EXPECT_EQ(count("SELECT count(*) FROM library_asset_memberships WHERE asset_id = $1", {asset}), 2);

  // Deleting the binding directly leaves the source without an owner, a state the bind calls above
  // do not produce.
  sql("DELETE FROM library_source_bindings WHERE library_id = $1", {travel});
  // This listing does the repair: Family, the only binding left, becomes the operation owner. The
  // edge checked at the end comes from the same view, so it must already show the new owner.
  auto view = list_library_connections(pool(), space);
  ASSERT_TRUE(view);
  ASSERT_EQ(view->sources.size(), 1U);
  EXPECT_EQ(view->sources[0].operation_owner_library_id, family);
  EXPECT_EQ(view->sources[0].indexed_file_count, 1);
  EXPECT_FALSE(find_source_binding(view->edges, travel, source));
  auto edge = find_source_binding(view->edges, family, source);
  ASSERT_TRUE(edge);
  EXPECT_TRUE(edge->operation_owner);
}

TEST_F(LibrariesTest, LibraryListPutsTheSystemLibraryFirstAndCountsDistinctly) {
  Uuid space = make_space();
  // Older is created before the system library, so sorting by creation time alone would put it
  // first.
  Uuid older = make_library(space, "Older");
  auto system = ensure_system_library(pool(), space);
  ASSERT_TRUE(system);
  Uuid first = make_source(space, "/a");
  Uuid second = make_source(space, "/b");
  ASSERT_TRUE(bind_source_to_library(pool(), space, older, first));
  ASSERT_TRUE(bind_source_to_library(pool(), space, older, second));
  // The asset arrives after both bindings and has a file in each source. It must still count once,
  // so the asset count is 1 and not 2 or 0.
  Uuid asset = make_asset(space, first);
  add_file(second, asset, "copy.jpg");
  for (int i = 0; i < 3; ++i) {
    Uuid device = make_device(space, "Phone " + std::to_string(i), /*revoked=*/i == 2);
    sql("INSERT INTO device_library_grants (space_id, device_id, library_id) VALUES ($1, $2, $3)",
        {space, device, older});
  }
  auto libraries = list_zevir_libraries(pool(), space);
  ASSERT_TRUE(libraries) << libraries.error().message();
  ASSERT_EQ(libraries->size(), 2U);
  EXPECT_EQ((*libraries)[0].library_id, *system);
  // The two active phones had no default upload target: the listing's ensure gave them the system library.
  EXPECT_EQ((*libraries)[0].node_count, 2);
  EXPECT_EQ((*libraries)[1].library_id, older);
  EXPECT_EQ((*libraries)[1].asset_count, 1);
  // Five nodes are the two sources plus three device grants. The revoked phone is counted here
  // because its grant row exists.
  EXPECT_EQ((*libraries)[1].node_count, 5);
  auto foreign = fetch_zevir_library_summary(pool(), make_space(), older);
  ASSERT_TRUE(foreign);
  EXPECT_FALSE(*foreign);
}

TEST(ConnectionSourceName, FollowsTheShownNameRule) {
  struct Case {
    std::string display_name, root_path, shown;
  };
  // A display name equal to the root path is cut to its last segment, and the fixed text steps in
  // when no segment is left, as with // or an empty path. My/Pictures differs from its root, so it
  // is a chosen name and is shown whole in spite of the slash.
  for (const Case& c : std::vector<Case>{
           {"D:\\Pictures\\2024\\", "D:\\Pictures\\2024\\", "2024"},
           {"//", "//", "Media source"},
           {"", "", "Media source"},
           {"My/Pictures", "/data/pictures", "My/Pictures"},
           {"/srv/photos", "/srv/photos", "photos"},
       }) {
    EXPECT_EQ(connection_source_shown_name(c.display_name, c.root_path), c.shown) << c.root_path;
  }
}

TEST_F(LibrariesTest, ImportScanRunningLooksAtStateSourceAndSpace) {
  Uuid space = make_space();
  Uuid source = make_source(space, "/a");
  struct Case {
    std::string state;
    bool other_source;
    bool running;
  };
  // Queued and paused count as running too: only a job that has ended frees the source. The last
  // case is a queued job for another source, which must not count.
  for (const Case& c : std::vector<Case>{{"queued", false, true},
                                         {"running", false, true},
                                         {"paused", false, true},
                                         {"succeeded", false, false},
                                         {"failed", false, false},
                                         {"canceled", false, false},
                                         {"queued", true, false}}) {
    // Each case must see only its own job. A queued row left from an earlier case would make the
    // finished states look running.
    sql("DELETE FROM jobs");
    Uuid named = c.other_source ? Uuid::random_v4() : source;
    // The columns follow the state: a running job needs a lease owner and expiry, and an ended one
    // gets its completion time.
    sql("INSERT INTO jobs (job_id, space_id, kind, state, deduplication_key, payload, lease_owner, "
        "lease_expires_at, completed_at) VALUES ($1, $2, 'import_scan', $3, $4, jsonb_build_object('libraryId', "
        "$5::text), CASE WHEN $3 = 'running' THEN gen_random_uuid() END, CASE WHEN $3 = 'running' THEN now() + interval "
        "'1 minute' END, CASE WHEN $3 IN ('succeeded', 'failed', 'canceled') THEN now() END)",
        {Uuid::random_v4(), space, c.state, "scan:" + named.to_string(), named.to_string()});
    auto running = import_scan_running(pool(), space, source);
    ASSERT_TRUE(running) << running.error().message();
    EXPECT_EQ(*running, c.running) << c.state;
    // The same source asked for through another space is never running, whatever state the job
    // has.
    auto elsewhere = import_scan_running(pool(), make_space(), source);
    ASSERT_TRUE(elsewhere);
    EXPECT_FALSE(*elsewhere);
  }
}

}  // namespace
}  // namespace ambrisa::db::catalog
