// Pages of the edit-branch gallery against a real catalog.
#include "ambrisa/db/catalog/edit_history.hpp"

#include "catalog_fixture.hpp"

namespace ambrisa::db::catalog::testing {
namespace {

// These tests page through the forked branches of a space with fetch_edit_branch_gallery_page.
// Branch rows are inserted by SQL so that each test sets creation times, parents and source blobs
// itself. A test first calls edited() for an asset with a document and root branch, then hangs
// forks on it with branch(), and reads the result through page() and ids(). The order is newest
// first, then higher branch id first, and the cursor of one page is handed to the next.
class EditBranchGalleryTest : public CatalogTest {
 protected:
  void SetUp() override {
    space = make_space();
    source = make_source(space, "/photos");
  }

  // An asset with a saved document and its root branch (which is never listed).
  struct Edited {
    Uuid asset, document, root;
  };
  // The document is saved before the branch is inserted, because the branch row refers to it and
  // to its revision 1. The root gets the earliest date used in these tests.
  Edited edited(const AssetSpec& spec = {}) {
    Edited made{make_asset(space, source, spec), Uuid::random_v4(), Uuid::random_v4()};
    save_revisions(space, made.asset, made.document, 1);
    branch(made, made.root, "Main", std::nullopt, "2024-01-01 00:00:00+00");
    return made;
  }

  // Without a parent the branch is a root and stays out of the gallery. Without a source blob it
  // takes the asset's current original, which is what a listed branch needs. Head and fork
  // revision are fixed at 1, the only revision these documents have.
  void branch(const Edited& on, const Uuid& id, const std::string& name, std::optional<Uuid> parent,
              const std::string& created_at, std::optional<std::string> source_blob = std::nullopt) {
    sql("INSERT INTO zevir_edit_branches (branch_id, document_id, name, source_blob_hash, head_revision, "
        "fork_revision, parent_branch_id, created_at) VALUES ($1, $2, $3, $4, 1, 1, $5, $6::timestamptz)",
        {id, on.document, name, source_blob.value_or(blob_of(on.asset)), parent, created_at});
  }

  // A failed read is reported here and turned into an empty page, so the calling test goes on to
  // its own checks.
  EditBranchGalleryPage page(std::optional<EditBranchGalleryCursor> after, std::uint16_t limit) {
    auto read = fetch_edit_branch_gallery_page(pool(), space, after, limit);
    EXPECT_TRUE(read.has_value()) << read.error().message();
    return read ? std::move(*read) : EditBranchGalleryPage{};
  }

  static std::vector<Uuid> ids(const EditBranchGalleryPage& page) {
    std::vector<Uuid> out;
    for (const auto& item : page.items) out.push_back(item.branch.branch_id);
    return out;
  }

  Uuid space;
  Uuid source;
};

TEST_F(EditBranchGalleryTest, PagesRunNewestFirstAndTiesSplitByBranchIdWithoutLoss) {
  EXPECT_TRUE(page(std::nullopt, 80).items.empty());
  EXPECT_FALSE(page(std::nullopt, 80).next.has_value());

  const Edited photo = edited();
  // Two branches made at the same instant, one older, one newest.
  Uuid low = Uuid::random_v4(), high = Uuid::random_v4();
  // Random ids come in no known order. Swapping them makes the expected order of the tie fixed:
  // high comes before low.
  if (high < low) std::swap(low, high);
  const Uuid oldest = Uuid::random_v4(), newest = Uuid::random_v4();
  // Both times carry microseconds. A cursor that lost those digits would no longer equal the
  // stored time, and the tied branch after the page boundary could be skipped or repeated.
  branch(photo, low, "Tie low", photo.root, "2024-03-01 10:00:00.123456+00");
  branch(photo, high, "Tie high", photo.root, "2024-03-01 10:00:00.123456+00");
  branch(photo, oldest, "Oldest", photo.root, "2024-02-01 00:00:00+00");
  // The parent is itself a fork, so branches at any depth below the root are listed, not just its
  // direct children.
  branch(photo, newest, "Newest", high, "2024-04-01 00:00:00+00");

  // The full order is newest (April), high and low (the same instant in March), oldest (February).
  // Two per page cuts it between high and low.
  const auto first = page(std::nullopt, 2);
  EXPECT_EQ(ids(first), (std::vector<Uuid>{newest, high}));
  ASSERT_TRUE(first.next.has_value());
  // The cursor is the last item of the page, not the first one of the next page. The next read
  // starts strictly after it.
  EXPECT_EQ(first.next->branch_id, high);
  EXPECT_EQ(first.next->created_at, first.items[1].branch.created_at);
  EXPECT_EQ(first.items[0].asset.asset_id, photo.asset);
  EXPECT_EQ(first.items[0].branch.name, "Newest");
  EXPECT_EQ(first.items[0].branch.parent_branch_id, high);

  // The boundary falls between the two equal times: the next page starts
  // with the lower id and ends with the rest.
  const auto second = page(first.next, 2);
  EXPECT_EQ(ids(second), (std::vector<Uuid>{low, oldest}));
  // Four branches fill two pages of two, so a full page alone does not mean that more follow.
  EXPECT_FALSE(second.next.has_value());  // exactly a full last page

  ASSERT_EQ(second.items.size(), 2u);
  // A cursor can also be built by hand from the time and id of any listed item. Starting after low
  // leaves only oldest.
  const auto one = page(EditBranchGalleryCursor{second.items[0].branch.created_at, low}, 1);
  EXPECT_EQ(ids(one), (std::vector<Uuid>{oldest}));
  EXPECT_FALSE(one.next.has_value());
  // Five branches exist, but the root "Main" is left out.
  EXPECT_EQ(ids(page(std::nullopt, 200)).size(), 4u);
}

TEST_F(EditBranchGalleryTest, OnlyForkedBranchesOfCurrentOriginalsOutsideTheTrashAreListed) {
  const Edited photo = edited();
  const Edited trashed = edited();
  const Edited other_original = edited();
  const Uuid listed = Uuid::random_v4();
  // This is the one branch that meets every condition. The excluded forks have later dates, so one
  // that slipped through would appear ahead of it.
  branch(photo, listed, "Listed", photo.root, "2024-05-01 00:00:00+00");
  branch(trashed, Uuid::random_v4(), "In the trash", trashed.root, "2024-05-02 00:00:00+00");
  sql("UPDATE assets SET trashed_at = now() WHERE asset_id = $1", {trashed.asset});
  // Made on an earlier original: its source is another blob than the asset's.
  branch(photo, Uuid::random_v4(), "Earlier original", photo.root, "2024-05-03 00:00:00+00",
         blob_of(other_original.asset));
  // Its parent deleted, so it no longer counts as forked.
  const Uuid parent = Uuid::random_v4(), orphan = Uuid::random_v4();
  branch(photo, parent, "Parent", photo.root, "2024-05-04 00:00:00+00");
  branch(photo, orphan, "Orphan", parent, "2024-05-05 00:00:00+00");
  // Deleting the parent leaves the orphan's row in place with an empty parent, which makes it look
  // like a root to the gallery.
  sql("DELETE FROM zevir_edit_branches WHERE branch_id = $1", {parent});
  // Another space's forked branch.
  const Uuid elsewhere = make_space();
  const Uuid foreign_asset = make_asset(elsewhere, make_source(elsewhere, "/other"));
  const Uuid foreign_document = Uuid::random_v4(), foreign_root = Uuid::random_v4();
  save_revisions(elsewhere, foreign_asset, foreign_document, 1);
  // edited() works only in the fixture's space, so the value is put together by hand here.
  // branch() can then be used for the foreign document as well.
  const Edited foreign{foreign_asset, foreign_document, foreign_root};
  branch(foreign, foreign_root, "Main", std::nullopt, "2024-01-01 00:00:00+00");
  branch(foreign, Uuid::random_v4(), "Foreign", foreign_root, "2024-05-06 00:00:00+00");

  const auto listing = page(std::nullopt, 80);
  EXPECT_EQ(ids(listing), (std::vector<Uuid>{listed}));
  EXPECT_FALSE(listing.next.has_value());
}

TEST_F(EditBranchGalleryTest, PageSizesOutsideOneTo200AreRefused) {
  const Edited photo = edited();
  // One listed branch exists, so the accepted sizes below have something to return.
  branch(photo, Uuid::random_v4(), "Fork", photo.root, "2024-05-01 00:00:00+00");
  // 0 and 201 lie just outside the range, and 65535 is the largest value the parameter type can
  // hold. Such sizes are refused with an error and not cut down to the limit.
  for (const std::uint16_t limit : {std::uint16_t{0}, std::uint16_t{201}, std::uint16_t{65535}}) {
    auto refused = fetch_edit_branch_gallery_page(pool(), space, std::nullopt, limit);
    ASSERT_FALSE(refused.has_value()) << limit;
    EXPECT_EQ(refused.error().message(), "edit branch gallery page size must be between 1 and 200");
  }
  EXPECT_EQ(page(std::nullopt, 1).items.size(), 1u);
  EXPECT_EQ(page(std::nullopt, edit_branch_gallery_largest_limit).items.size(), 1u);
}

}  // namespace
}  // namespace ambrisa::db::catalog::testing
