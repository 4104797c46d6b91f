// The export commands that render an edit into a file: one asset
// (`rapid_gpu_export`), a list of them (`rapid_gpu_export_batch`) and saved
// versions of edit branches (`zevir_export_edit_branches`). Each item goes
// through the export engine; a batch runs its items in order, reports each
// finished one to the page and answers one record per item.
#include <algorithm>
#include <functional>
#include <set>

#include "ambrisa/platform/utf8.hpp"

#include "ambrisa/db/catalog/edit_history.hpp"
#include "ambrisa/desktop/export_engine.hpp"
#include "ambrisa/desktop/ipc/commands.hpp"
#include "ambrisa/desktop/shell/app_state.hpp"
#include "ambrisa/editing/batch_export.hpp"
#include "ambrisa/editing/read.hpp"

namespace ambrisa::desktop::ipc {
namespace {

using shell::AppState;
using Json = nlohmann::ordered_json;

// How a reader words its refusals: a required key that is missing, and a
// value its reader refused.
struct Wording {
  // Gets the key and returns the whole error text. RequestReader passes that text on unchanged, so
  // a single export and a batch item can word the same refusal differently.
  std::function<std::string(const char* key)> missing;
  // The second argument is the reason given by the value's reader, to be worked into the returned
  // text.
  std::function<std::string(const char* key, const std::string& why)> invalid;
};

// Reads the members of one export request from a JSON object, in the order
// the page sends them; the first that is missing (when required) or cannot
// be read ends the reading. Null is the same as absent for optional members.
class RequestReader {
 public:
  // The JSON object is kept by reference and not copied, so it must outlive the reader. The
  // wording is moved in and owned.
  RequestReader(const nlohmann::json& object, Wording wording) : object_(object), wording_(std::move(wording)) {}

  // Returns nullptr when the key is absent. A key sent as null still gives a pointer, to a null
  // value, so callers that treat null as absent have to test for it themselves. The pointer leads
  // into the request object and is valid as long as that object is.
  const nlohmann::json* find(const char* key) const {
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }

  // Null does not count as absent here: it goes to the value reader for T, and a refusal is worded
  // as invalid, not as missing.
  template <class T>
  std::expected<T, std::string> required(const char* key) const {
    const nlohmann::json* value = find(key);
    if (!value) return std::unexpected(wording_.missing(key));
    auto read = json::read_value<T>(*value);
    if (!read) return std::unexpected(wording_.invalid(key, read.error().message));
    return std::move(*read);
  }

  // Writes the field only after a successful read. When the key is absent, null or refused, the
  // field keeps what it held before, so a default set in the request struct survives.
  template <class T>
  std::expected<void, std::string> optional(const char* key, std::optional<T>& field) const {
    const nlohmann::json* value = find(key);
    if (!value || value->is_null()) return {};
    auto read = json::read_value<T>(*value);
    if (!read) return std::unexpected(wording_.invalid(key, read.error().message));
    field = std::move(*read);
    return {};
  }

  // Operations, size, destination and every setting. `operations_required`
  // for a single export; a batch item may leave them out (no edit) but not
  // send null.
  std::expected<ExportRequest, std::string> request(bool operations_required) const {
    // Filled step by step and returned only when each read has succeeded; an early return drops
    // the partly filled request.
    ExportRequest request;
    auto asset = required<std::string>("assetId");
    if (!asset) return std::unexpected(asset.error());
    request.asset_id = std::move(*asset);
    // A null value still enters this branch, because find tells only absent from present. The key
    // being absent altogether is what leads to the check below.
    if (const nlohmann::json* ops = find("operations")) {
      auto operations = editing::read_operations_value(*ops);
      if (!operations) return std::unexpected(wording_.invalid("operations", operations.error().text()));
      request.operations = std::move(*operations);
    } else if (operations_required) {
      // Reached for a single export without the key. A batch item passes false and goes on with
      // the request's default operations.
      return std::unexpected(wording_.missing("operations"));
    }
    auto width = required<std::uint32_t>("width");
    if (!width) return std::unexpected(width.error());
    auto height = required<std::uint32_t>("height");
    if (!height) return std::unexpected(height.error());
    auto destination = required<std::string>("destinationPath");
    if (!destination) return std::unexpected(destination.error());
    request.width = *width;
    request.height = *height;
    request.destination = std::move(*destination);
    // The braced list is built in full, left to right, before the loop body runs. So the eight
    // reads all happen, and a refused one does not stop those after it; the loop then returns the
    // first error in list order. With a bad jpegQuality and a bad intent, the page hears about
    // jpegQuality.
    for (auto read : {optional("jpegQuality", request.jpeg_quality),
                      optional("displayProfilePath", request.display_profile),
                      optional("softProofProfilePath", request.soft_proof_profile),
                      optional("intent", request.intent),
                      optional("blackPointCompensation", request.black_point_compensation),
                      optional("outputBitDepth", request.output_bit_depth), optional("exportId", request.export_id),
                      optional("metadataPolicy", request.metadata_policy)}) {
      if (!read) return std::unexpected(read.error());
    }
    // Null is filtered out here, before the sizing reader sees it. The sharpening and watermark
    // readers below are handed a null as it is and decide on it themselves.
    if (const nlohmann::json* sizing = find("exportSizing"); sizing && !sizing->is_null()) {
      auto value = media::read_export_sizing(*sizing);
      if (!value) return std::unexpected(wording_.invalid("exportSizing", value.error().message));
      request.sizing = std::move(*value);
    }
    if (const nlohmann::json* sharpening = find("outputSharpening")) {
      auto value = media::read_optional_output_sharpening(*sharpening);
      if (!value) return std::unexpected(wording_.invalid("outputSharpening", value.error().message));
      request.sharpening = *value;
    }
    if (const nlohmann::json* watermark = find("watermark")) {
      auto value = media::read_export_watermark(*watermark);
      if (!value) return std::unexpected(wording_.invalid("watermark", value.error().message));
      request.watermark = std::move(*value);
    }
    // Read apart from the other optional members so that its error ranks last: a refused watermark
    // is reported before a refused size limit.
    if (auto read = optional("jpegSizeLimitBytes", request.jpeg_size_limit); !read) return std::unexpected(read.error());
    return request;
  }

 private:
  // Not owned; see the constructor for how long it must live.
  const nlohmann::json& object_;
  Wording wording_;
};

// Nothing is rendered until the whole request has been read, so a malformed argument is answered
// without touching the export engine.
CommandResult gpu_export(CommandCall& call) {
  auto state = call.state<AppState>();
  if (!state) return std::unexpected(state.error());
  auto arguments = call.arguments();
  if (!arguments) return std::unexpected(arguments.error());
  // Both wordings hand over to the call, so errors here read like those of other command
  // arguments. The lambdas hold the call by reference, which works because the reader does not
  // leave this function.
  const RequestReader reader(**arguments, {[&](const char* key) { return call.missing_argument(key); },
                                           [&](const char* key, const std::string& why) {
                                             return call.invalid_argument(key, why);
                                           }});
  // True makes operations compulsory: a single export without the key is refused instead of being
  // rendered without an edit.
  auto request = reader.request(true);
  if (!request) return std::unexpected(request.error());
  auto result = run_export(**state, std::move(*request), engine_export_renderer());
  if (!result) return std::unexpected(result.error());
  return result->dump();
}

// One batch item with the saved version it names, if any.
struct BatchItem {
  // Starts with the operations the page sent; pin_saved_version replaces them when the item names
  // a saved version.
  ExportRequest request;
  // Takes effect together with branch_revision. With just one of the two set, run_batch does not
  // look up a version and renders the operations that came with the item.
  std::optional<std::string> branch_id;
  std::optional<std::int64_t> branch_revision;
};

// Turns one element of the requests array into an item, or into the text of its first problem. The
// text does not say which element it was; run_batch puts it under the "requests" argument.
std::expected<BatchItem, std::string> read_batch_item(const nlohmann::json& item) {
  if (!item.is_object()) return std::unexpected(std::string("invalid type: expected struct RapidBatchExportItem"));
  // Checked ahead of the reader, whose find would pass the null on to the operations reader. An
  // absent key is allowed and means no edit; a null is refused.
  if (auto ops = item.find("operations"); ops != item.end() && ops->is_null()) {
    return std::unexpected(std::string("`operations`: invalid type: null, expected a sequence"));
  }
  // An item without a width gives "missing field `width`"; a refused value gives the key in
  // backticks, a colon and the reason. These lambdas capture nothing.
  const RequestReader reader(item, {[](const char* key) { return "missing field `" + std::string(key) + "`"; },
                                    [](const char* key, const std::string& why) {
                                      return "`" + std::string(key) + "`: " + why;
                                    }});
  BatchItem out;
  auto request = reader.request(false);
  if (!request) return std::unexpected(request.error());
  out.request = std::move(*request);
  // The two version members come after the shared ones, so an error in the export settings is
  // reported first.
  if (auto read = reader.optional("branchId", out.branch_id); !read) return std::unexpected(read.error());
  if (auto read = reader.optional("branchRevision", out.branch_revision); !read) return std::unexpected(read.error());
  return out;
}

// The saved operations of the branch revision an item names.
std::expected<void, std::string> pin_saved_version(const AppState& app, BatchItem& item) {
  // Expects branch_id and branch_revision to be set, as both are dereferenced below without a
  // test; run_batch checks them before calling.
  auto asset = platform::Uuid::parse(item.request.asset_id);
  if (!asset) return std::unexpected(std::move(asset.error()));
  auto branch = platform::Uuid::parse(*item.branch_id);
  if (!branch) return std::unexpected(std::move(branch.error()));
  // Tested for each pinned item and not once per batch, so items that name no saved version can
  // still be exported while the catalog is closed.
  if (!app.catalog) return std::unexpected(std::string("the catalog is not open"));
  // Reads the asset's history anew for each pinned item, at the moment the item's turn comes. A
  // version that disappears while earlier items render is therefore noticed here.
  auto history = db::catalog::fetch_edit_history(*app.catalog, app.space_id, *asset);
  if (!history) return std::unexpected(history.error().message());
  for (const auto& row : *history) {
    // Both must match, since a branch can have rows at several revisions. If the item names
    // revision 3 and the history holds that branch at 1 and 2, the loop ends without a match and
    // the error below is returned.
    if (row.branch_id == *branch && row.revision == *item.branch_revision) {
      auto operations = editing::read_operations_value(row.operations);
      if (!operations) return std::unexpected(operations.error().text());
      // Overwrites whatever operations the page sent along, so the file shows the saved edit and
      // not the page's copy of it.
      item.request.operations = std::move(*operations);
      // Set together with the operations, so that the request carries the revision they were taken
      // from.
      item.request.revision = row.revision;
      return {};
    }
  }
  // Fails this item alone: run_batch records the text as the item's outcome and continues with the
  // next one.
  return std::unexpected(std::string("The saved version of this edit no longer exists."));
}

// Works in two stages. Up to the destination names, a problem refuses the whole batch before
// anything is rendered; in the loop at the end, a problem becomes the record of its own item and
// the rest still run. With saved_versions_only, each item must name a branch and a revision.
CommandResult run_batch(CommandCall& call, bool saved_versions_only) {
  auto state = call.state<AppState>();
  if (!state) return std::unexpected(state.error());
  auto requests = call.arg<nlohmann::json>("requests");
  if (!requests) return std::unexpected(requests.error());
  if (!requests->is_array()) return std::unexpected(call.invalid_argument("requests", "invalid type: expected a sequence"));
  std::vector<BatchItem> items;
  for (const auto& value : *requests) {
    // One unreadable item refuses the batch, even if the items before it were fine. The item's
    // text becomes the reason given for the "requests" argument.
    auto item = read_batch_item(value);
    if (!item) return std::unexpected(call.invalid_argument("requests", item.error()));
    items.push_back(std::move(*item));
  }
  auto lanes = call.optional_arg<std::uint8_t>("maxInFlight");
  if (!lanes) return std::unexpected(lanes.error());
  auto batch_text = call.optional_arg<std::string>("batchId");
  if (!batch_text) return std::unexpected(batch_text.error());
  if (saved_versions_only) {
    // The test for an empty list is needed because all_of is true when there is nothing to check;
    // without it, an empty selection would pass as saved. Revisions count from 1 here, so 0 and
    // negative numbers are refused.
    const bool all_saved = !items.empty() && std::ranges::all_of(items, [](const BatchItem& item) {
      return item.branch_id && item.branch_revision && *item.branch_revision >= 1;
    });
    if (!all_saved) return std::unexpected(std::string("Select saved versions before exporting"));
  }
  // Reached with no items just for the plain batch, as the saved-version check has already refused
  // an empty list. It answers before the lane count and the batch id are checked, and no progress
  // is sent.
  if (items.empty()) return std::string("[]");
  // Leaving the argument out or sending 2 passes; 1 or 3 is refused. The number does not alter the
  // loop below, which takes the items one after another.
  if (*lanes && **lanes != 2) return std::unexpected(std::string("batch export currently supports exactly two in-flight lanes"));
  // A batch without an id from the page gets a random one, so progress events carry an id either
  // way.
  const std::string batch_id = batch_text->value_or(platform::Uuid::random_v4().to_string());
  // The parsed form serves the comparison with the export ids. Progress events use the text in
  // batch_id.
  auto batch_uuid = platform::Uuid::parse(batch_id);
  if (!batch_uuid) return std::unexpected(std::move(batch_uuid.error()));
  // Starting the set with the batch id lets a single insert catch both cases: an export id used
  // twice and an export id equal to the batch id. Parsed values are compared, not their text.
  std::set<platform::Uuid> ids{*batch_uuid};
  for (const auto& item : items) {
    // Items without an export id are left out of the uniqueness check, so several of them may
    // share a batch.
    if (!item.request.export_id) continue;
    auto id = platform::Uuid::parse(*item.request.export_id);
    if (!id) return std::unexpected(std::move(id.error()));
    if (id->is_nil() || !ids.insert(*id).second) {
      return std::unexpected(std::string("batch export ids must be non-nil, unique, and distinct from the batch id"));
    }
  }
  // One record of names for the whole batch, handed to each call below. It has to live outside the
  // loop so that a later item can be told apart from an earlier one with the same destination.
  editing::UsedExportNames used;
  // Destinations are settled for the whole list before the first render, in the order the page
  // sent the items.
  for (auto& item : items) {
    item.request.destination = platform::utf8_lossy(editing::unique_export_path(item.request.destination, used).native());
  }

  // Begins with the item total and a zero, and is passed to the progress call after each item, so
  // it must outlive the loop.
  editing::BatchProgress progress{batch_id, items.size(), 0};
  const auto& emit = call.environment().emit;
  const editing::ProgressEmitter emitter = [&emit](std::string_view event, const Json& payload) {
    // The environment may have no emit function. Progress is then dropped, and the batch still
    // runs and returns its records.
    if (emit) emit(event, payload.dump());
  };
  // Created once and shared by the items of the batch.
  const auto renderer = engine_export_renderer();
  std::vector<editing::BatchItemOutcome> outcomes;
  for (std::size_t index = 0; index < items.size(); ++index) {
    BatchItem& item = items[index];
    // The empty JSON is a placeholder; each of the three branches below replaces it with either a
    // result or an error text.
    editing::BatchItemOutcome outcome{index, true, Json()};
    // A default-built expected<void> holds success, so an item without a saved version falls
    // through to the render.
    std::expected<void, std::string> pinned;
    if (item.branch_id && item.branch_revision) pinned = pin_saved_version(**state, item);
    if (!pinned) {
      outcome.result = std::unexpected(std::move(pinned.error()));
    } else if (auto result = run_export(**state, std::move(item.request), renderer); result) {
      // The request was moved into run_export, so item.request must not be read from here on.
      outcome.result = std::move(*result);
    } else {
      outcome.result = std::unexpected(std::move(result.error()));
    }
    // Sent for failed items too, and before the outcome is moved into the list; after that move it
    // could no longer be read here.
    editing::emit_batch_export_progress(progress, outcome, emitter);
    outcomes.push_back(std::move(outcome));
  }
  // The command itself succeeds even if each item failed. Failures are found in the item records,
  // which were added in request order.
  return editing::summarize_batch_export_results(std::move(outcomes)).dump();
}

// Accepts a mix of items, with or without a saved version.
CommandResult gpu_export_batch(CommandCall& call) { return run_batch(call, false); }
// Same run, but refused as a whole unless each item names a saved version.
CommandResult export_edit_branches(CommandCall& call) { return run_batch(call, true); }

}  // namespace

// The names are what the page calls; the two batch commands differ just in the flag their handlers
// pass on.
void add_export_commands(HandlerSet& handlers) {
  handlers.add("rapid_gpu_export", gpu_export);
  handlers.add("rapid_gpu_export_batch", gpu_export_batch);
  handlers.add("zevir_export_edit_branches", export_edit_branches);
}

}  // namespace ambrisa::desktop::ipc
