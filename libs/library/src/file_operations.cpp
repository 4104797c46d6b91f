/*
 * Renames, moves, copies and trashes files below a root folder, with a catalog row as the journal
 * of each operation. A new operation is planned in the catalog, fetched back, applied on disk,
 * committed and read again. One of two executors does the disk work, forward or backward, and
 * tries to undo the steps of its own call when a later step fails. Files are matched against the
 * planned content hash and half-done work is found by the operation's identifier, so recovery can
 * run the same executors again over an interrupted operation.
 */
#include "ambrisa/library/file_operations.hpp"

#include "ambrisa/db/catalog/file_operation_summaries.hpp"

#include "ambrisa/platform/utf8.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>

#include "ambrisa/library/file_operation_checkpoint.hpp"
#include "ambrisa/library/original.hpp"
#include "ambrisa/library/remote_files.hpp"
#include "ambrisa/library/safe_copy.hpp"
#include "ambrisa/platform/unique_fd.hpp"

namespace ambrisa::library {
namespace {

namespace fs = std::filesystem;
using db::catalog::FileOperationDetails;
using db::catalog::FileOperationSidecarRename;
using platform::Uuid;

// The limit is inclusive: 500 items are accepted and 501 are refused before any file moves.
constexpr std::size_t kMaxTrashBatch = 500;
// Also sets how often progress reaches the catalog, since stream_copy updates the row once per
// read. With full reads, a file of 2.5 MiB makes three updates.
constexpr std::size_t kCopyBuffer = 1 << 20;

LibraryError catalog_error(const db::DbError& error) { return LibraryError::catalog(error.message()); }
LibraryError io_error(int err) { return LibraryError::from_io(IoError::from_errno(err)); }
LibraryError io_error(const std::error_code& ec) { return LibraryError::from_io(IoError{ec, ec.message()}); }
LibraryError unavailable(const Uuid& id) {
  return LibraryError::make(LibraryError::Kind::FileOperationUnavailable, id.to_string());
}
LibraryError conflict(std::string what) {
  return LibraryError::make(LibraryError::Kind::FileOperationConflict, std::move(what));
}
// Takes the place of the first error when an undo is incomplete, so it carries the identifier by
// which the half-done operation can be found.
LibraryError recovery_required(const Uuid& id) {
  return LibraryError::make(LibraryError::Kind::FileOperationRecoveryRequired, id.to_string());
}

// One UTF-8 code point at `at`; invalid bytes read as themselves (never white
// space, never a control).
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at) {
  // Where char is signed, a byte such as 0xC3 would be negative and would pass the one-byte test
  // below, hence the unsigned cast.
  const auto byte = static_cast<unsigned char>(text[at]);
  auto continuation = [&](std::size_t i) {
    return at + i < text.size() && (static_cast<unsigned char>(text[at + i]) & 0xC0) == 0x80;
  };
  auto bits = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[at + i]) & 0x3F); };
  if (byte < 0x80) return {byte, 1};
  // For C3 A9 the lead byte gives 3, shifted by 6 to 0xC0, and the second byte adds 0x29: U+00E9,
  // length 2.
  if ((byte & 0xE0) == 0xC0 && continuation(1)) return {((byte & 0x1Fu) << 6) | bits(1), 2};
  if ((byte & 0xF0) == 0xE0 && continuation(1) && continuation(2)) {
    return {((byte & 0x0Fu) << 12) | (bits(1) << 6) | bits(2), 3};
  }
  if ((byte & 0xF8) == 0xF0 && continuation(1) && continuation(2) && continuation(3)) {
    return {((byte & 0x07u) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3), 4};
  }
  // A byte that starts no complete sequence yields the replacement character and a length of 1, so
  // a scan still moves forward and tries again at the next byte.
  return {0xFFFD, 1};
}

// The second range is why has_control has to decode first: U+0085 is stored as C2 85, while bytes
// 80 to 9F also occur inside ordinary letters.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool has_control(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    auto [c, length] = decode_at(text, at);
    if (is_control(c)) return true;
    at += length;
  }
  return false;
}

std::string trim_white_space(std::string_view text) {
  return std::string(ambrisa::platform::trim_unicode_whitespace(text));
}

// Empty pieces are kept because has_bad_piece looks for them: "a//b" gives "a", "", "b", and an
// empty path gives one empty piece. The result therefore has at least one element, which makes
// front() valid for callers. The views point into `path` and must not outlive it.
std::vector<std::string_view> split_pieces(std::string_view path) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    pieces.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return pieces;
}

// An empty piece stands for a leading, trailing or doubled slash, so "/a", "a/" and "a//b" are
// refused along with the dot names.
bool has_bad_piece(std::string_view path) {
  for (std::string_view piece : split_pieces(path)) {
    if (piece.empty() || piece == "." || piece == "..") return true;
  }
  return false;
}

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Only the letters a to z are folded; other bytes must match exactly, whatever the locale.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_upper(x) == ascii_upper(y); });
}

// The test ignores case and the last extension: "nul.jpg" has the stem NUL and is reserved, while
// "com10.jpg" is not, as its stem has five characters.
bool reserved_device_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  std::string stem(dot == std::string_view::npos ? name : name.substr(0, dot));
  std::transform(stem.begin(), stem.end(), stem.begin(), ascii_upper);
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' && stem[3] <= '9';
}

// ---- disk primitives ----

bool is_regular(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A dangling link counts as existing, because the name is taken all the same.
bool exists_no_follow(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

std::expected<std::string, LibraryError> hash_file(const fs::path& path);

// A rename that changes only letter case, through an intermediate name in the
// same folder so that a file system that ignores case sees two real renames.
// A run stopped half way resumes from the intermediate.
std::expected<void, LibraryError> rename_case_only(const fs::path& from, const fs::path& to, const Uuid& operation_id,
                                                   const std::string& expected) {
  // The intermediate name depends on `to` and the operation alone, so a second run in the same
  // direction looks for it in the same place.
  const fs::path middle = case_rename_intermediate_path(to, operation_id);
  auto changed = [](const char* what) { return LibraryError::from_io(IoError::other(what)); };
  // When the intermediate is already there, the first half was done earlier: `from` is then
  // neither hashed nor renamed, and work goes on with the second half.
  if (!exists_no_follow(middle)) {
    auto digest = hash_file(from);
    if (!digest) return std::unexpected(digest.error());
    if (*digest != expected) return std::unexpected(changed("rename source changed"));
    if (auto moved = rename_no_replace_durably(from, middle); !moved) return moved;
    file_operation_checkpoint();
  }
  // On a resumed run this is the only content check, since the one on `from` was skipped.
  auto digest = hash_file(middle);
  if (!digest) return std::unexpected(digest.error());
  if (*digest != expected) return std::unexpected(changed("case rename intermediate changed"));
  auto moved = rename_no_replace_durably(middle, to);
  // Puts the file back under its old name so that the caller can treat the step as not done. The
  // outcome is dropped and the first error returned; a file left at the intermediate is picked up
  // by the test at the top on a later run.
  if (!moved) (void)rename_no_replace_durably(middle, from);
  return moved;
}

std::expected<std::string, LibraryError> hash_file(const fs::path& path) {
  auto digest = ingest_file_sha256(path);
  if (!digest) return std::unexpected(LibraryError::from_io(digest.error()));
  return *digest;
}

// Creates the missing folders on the way to a target, one level at a time from
// the root down, refusing an existing folder (or link) that leads outside it.
std::expected<void, LibraryError> check_target_within_root(const fs::path& root, std::string_view relative) {
  std::error_code ec;
  // The root is resolved too, because the folders below are compared in resolved form; a link
  // within the root's own path would otherwise look like an escape.
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return std::unexpected(io_error(ec));
  const auto pieces = split_pieces(relative);
  fs::path current = canonical_root;
  // The last piece is the file itself and is left out: for "a/b/c.jpg" the folders "a" and "a/b"
  // are checked or created.
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    if (pieces[i].empty() || pieces[i] == "." || pieces[i] == "..") {
      return std::unexpected(LibraryError::make(LibraryError::Kind::PathEscapedRoot, std::string(relative)));
    }
    current /= std::string(pieces[i]);
    if (exists_no_follow(current)) {
      const fs::path resolved = fs::canonical(current, ec);
      if (ec) return std::unexpected(io_error(ec));
      // Compares whole path components and not characters, so with the root /lib the folder
      // /library does not count as inside. Reaching the root's end means that all its components
      // matched.
      auto [root_end, ignored] = std::mismatch(canonical_root.begin(), canonical_root.end(), resolved.begin(), resolved.end());
      if (root_end != canonical_root.end()) {
        return std::unexpected(LibraryError::make(LibraryError::Kind::PathEscapedRoot, std::string(relative)));
      }
      // Deeper levels are built on the resolved folder, so they are checked where they really lie.
      current = resolved;
    } else if (::mkdir(current.c_str(), 0777) != 0 && errno != EEXIST) {
      return std::unexpected(io_error(errno));
    }
  }
  return {};
}

// ---- the journal's shared steps ----

// The operation's row as the catalog holds it now, read by its identifier.
std::expected<FileOperation, LibraryError> read_back(const db::Pool& pool, const Uuid& space_id,
                                                     const Uuid& operation_id) {
  auto details = db::catalog::fetch_file_operation(pool, operation_id);
  if (!details) return std::unexpected(catalog_error(details.error()));
  // An operation of another space is reported just like one that does not exist.
  if (!*details || (*details)->operation.space_id != space_id) return std::unexpected(unavailable(operation_id));
  return std::move((*details)->operation);
}

// Records the failure on the row. When the catalog refuses, its error is
// kept in the answer beside the failure itself, so that the caller's reply
// and log line say why the row still reads as it did.
LibraryError mark_failed(const db::Pool& pool, const Uuid& operation_id, LibraryError error) {
  auto marked = db::catalog::set_file_operation_state(pool, operation_id, "failed", error.message());
  if (marked) return error;
  return LibraryError::catalog(error.message() + "; the file operation could not be marked failed: " +
                               marked.error().message());
}

// What a failure of the disk work leaves to the caller, by how the undo went.
LibraryError finish_failure(const db::Pool& pool, const Uuid& operation_id, bool rolling_back, bool undo_complete,
                            LibraryError held) {
  // Tested first because files may now lie on both sides: the row is left as it stands here, not
  // marked failed, and the caller learns that recovery is needed.
  if (!undo_complete) return recovery_required(operation_id);
  if (!rolling_back) return mark_failed(pool, operation_id, std::move(held));
  // A failed rollback is not recorded here; revert_file_operation and the recovery loop decide
  // what happens to the row.
  return held;
}

// Lets the same code read a planned move either way. For a move from a.jpg to b.jpg, rolling back
// makes b.jpg the `from` and a.jpg the `to`.
struct Direction {
  bool rolling_back;
  const std::string& from(const FileOperationSidecarRename& m) const {
    return rolling_back ? m.target_relative_path : m.source_relative_path;
  }
  const std::string& to(const FileOperationSidecarRename& m) const {
    return rolling_back ? m.source_relative_path : m.target_relative_path;
  }
};

// ---- rename executor (rename, move, recoverable trash) ----

std::expected<void, LibraryError> rename_executor(const db::Pool& pool, const FileOperationDetails& details,
                                                  bool rolling_back) {
  const Uuid& id = details.operation.operation_id;
  const fs::path root(details.root_path);
  const Direction direction{rolling_back};
  // One entry for each rename that this call carried out, kept for the undo. Steps found finished
  // by an earlier run are not entered, so a failure here leaves those files where they are.
  struct Done {
    fs::path from, to;
    bool case_only;
    std::string expected;
  };
  std::vector<Done> done;

  // Looks at three places in turn: the file is still at `from`, it has already reached `to`, or a
  // case-only rename stopped at its intermediate name. If none holds it, the step is a conflict.
  auto step = [&](const FileOperationSidecarRename& move) -> std::expected<void, LibraryError> {
    const std::string& from_rel = direction.from(move);
    const std::string& to_rel = direction.to(move);
    auto from = path_within_root(root, from_rel);
    if (!from) return std::unexpected(from.error());
    // Creates the missing folders that the rename needs. When rolling back these are the folders
    // of the original place.
    if (auto prepared = check_target_within_root(root, to_rel); !prepared) return prepared;
    auto to = path_within_root(root, to_rel);
    if (!to) return std::unexpected(to.error());
    // True for "A/img.jpg" to "A/IMG.JPG". Such a pair may be one file under two names, so it
    // needs its own occupancy test and its own rename.
    const bool case_only = from_rel != to_rel && iequals(from_rel, to_rel);
    if (is_regular(*from)) {
      // A taken target is a conflict, except where the file system ignores case and the new
      // spelling already leads to the source itself; same_file tells the two apart.
      if (exists_no_follow(*to)) {
        if (!case_only) return std::unexpected(conflict(to_rel));
        auto same = same_file(*from, *to);
        if (!same) return std::unexpected(same.error());
        if (!*same) return std::unexpected(conflict(to_rel));
      }
      // Content that changed since the plan was made must stay where it is, so the hash is
      // compared before the rename.
      auto digest = hash_file(*from);
      if (!digest) return std::unexpected(digest.error());
      if (*digest != move.expected_blob_hash.hex) return std::unexpected(conflict(from_rel));
      auto renamed = case_only ? rename_case_only(*from, *to, id, move.expected_blob_hash.hex)
                               : rename_no_replace_durably(*from, *to);
      if (!renamed) return renamed;
      done.push_back({*from, *to, case_only, move.expected_blob_hash.hex});
      file_operation_checkpoint();
      return {};
    }
    if (is_regular(*to)) {
      // Done by an earlier, interrupted run when the content is the planned one.
      auto digest = hash_file(*to);
      if (!digest) return std::unexpected(digest.error());
      if (*digest != move.expected_blob_hash.hex) return std::unexpected(conflict(to_rel));
      // Success without an entry in `done`, because this call moved nothing.
      return {};
    }
    // Both end names are free, so the file can only be at the intermediate. rename_case_only sees
    // it there and does just the second half, which this call then has to undo on failure.
    if (case_only && case_rename_intermediate_exists(*to, id)) {
      if (auto renamed = rename_case_only(*from, *to, id, move.expected_blob_hash.hex); !renamed) return renamed;
      done.push_back({*from, *to, true, move.expected_blob_hash.hex});
      file_operation_checkpoint();
      return {};
    }
    return std::unexpected(conflict(from_rel));
  };

  for (const auto& move : details.moves) {
    auto result = step(move);
    if (result) continue;
    bool complete = true;
    // Goes backwards because a later step may use a name that an earlier one freed. After a to b
    // and then c to a, the file at a must return to c first, or b could not go back to a.
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      if (!is_regular(it->to)) continue;
      auto back = it->case_only ? rename_case_only(it->to, it->from, id, it->expected)
                                : rename_no_replace_durably(it->to, it->from);
      // The loop goes on after a failed undo, so that as many files as possible return to their
      // place.
      if (!back) complete = false;
    }
    return std::unexpected(finish_failure(pool, id, rolling_back, complete, std::move(result.error())));
  }
  return {};
}

// ---- copy executor ----

// Streams the source into a safe copy beside the target and publishes it: the
// target appears only complete, checked against the planned hash, and never
// replaces a file. The staging file and receipt of a run that stops part way
// stay for the same operation to take over.
std::expected<void, LibraryError> stream_copy(const db::Pool& pool, const Uuid& id, const fs::path& source,
                                              const fs::path& target, const std::string& expected,
                                              std::int64_t& completed, std::int64_t total) {
  // The caller has seen a regular file under this name; if a link has taken its place since,
  // O_NOFOLLOW makes the open fail instead of copying what the link points to.
  platform::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in.valid()) return std::unexpected(io_error(errno));
  // Comes after the open, so a source that cannot be read leaves no staging file behind.
  auto prepared = prepare_safe_copy(source, target, id, expected);
  if (!prepared) return std::unexpected(prepared.error());
  file_operation_checkpoint();
  // Borrowed from `prepared`, which is moved from at publishing; the descriptor must not be used
  // after that.
  const int out = prepared->staging.get();
  std::vector<char> buffer(kCopyBuffer);
  for (;;) {
    const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(errno));
    }
    if (got == 0) break;
    // A write may take only part of the buffer. If 400000 of 1048576 bytes go out, the next call
    // starts at offset 400000 with 648576 bytes left.
    for (ssize_t written = 0; written < got;) {
      const ssize_t put = ::write(out, buffer.data() + written, static_cast<std::size_t>(got - written));
      if (put < 0 && errno == EINTR) continue;
      // A write of zero bytes sets no error and would repeat forever, so it is turned into EIO.
      if (put <= 0) return std::unexpected(put < 0 ? io_error(errno) : io_error(EIO));
      written += put;
    }
    // The room left is compared before adding, since signed overflow is undefined; the count stops
    // at INT64_MAX.
    completed = completed > INT64_MAX - got ? INT64_MAX : completed + got;
    auto progressed = db::catalog::update_file_operation_progress(pool, id, completed, total);
    if (!progressed) return std::unexpected(catalog_error(progressed.error()));
    // Copying ends as soon as the row no longer takes progress. Nothing has been published yet, so
    // the target name does not appear.
    if (!*progressed) return std::unexpected(unavailable(id));
    file_operation_checkpoint();
  }
  // Reached only after end of file with every buffer fully written, so a partial copy does not get
  // the target name.
  if (auto published = publish_safe_copy(std::move(*prepared)); !published) return published;
  file_operation_checkpoint();
  return {};
}

// The folders the operation's copies are made in, each once.
std::vector<fs::path> copy_folders(const fs::path& root, const FileOperationDetails& details) {
  // Order of first appearance is kept: targets x/a.jpg, x/a.xmp and y/b.jpg give x and y. Targets
  // that do not resolve below the root are skipped, as this list only serves the tidying up.
  std::vector<fs::path> folders;
  for (const auto& move : details.moves) {
    auto target = path_within_root(root, move.target_relative_path);
    if (!target) continue;
    if (std::find(folders.begin(), folders.end(), target->parent_path()) == folders.end()) {
      folders.push_back(target->parent_path());
    }
  }
  return folders;
}

std::expected<void, LibraryError> copy_executor(const db::Pool& pool, const FileOperationDetails& details,
                                                bool rolling_back) {
  const Uuid& id = details.operation.operation_id;
  const fs::path root(details.root_path);
  const Direction direction{rolling_back};

  // Sums the files on the side that this direction reads from. Files that are absent add nothing
  // and raise no error here; the steps below judge them.
  std::int64_t total = 0;
  for (const auto& move : details.moves) {
    auto from = path_within_root(root, direction.from(move));
    if (!from) continue;
    struct stat info {};
    if (::stat(from->c_str(), &info) != 0) continue;
    // Checked before the addition, so the sum cannot overflow.
    if (info.st_size < 0 || total > INT64_MAX - info.st_size) {
      return std::unexpected(LibraryError::make(LibraryError::Kind::MetadataOutOfRange, details.root_path));
    }
    total += info.st_size;
  }
  std::int64_t completed = 0;
  // Progress starts again from zero on each run; copies adopted from an earlier run are counted
  // again as their steps are reached.
  auto started = db::catalog::update_file_operation_progress(pool, id, 0, total);
  if (!started) return std::unexpected(catalog_error(started.error()));
  if (!*started) return std::unexpected(unavailable(id));

  auto size_of = [](const fs::path& path) -> std::expected<std::int64_t, LibraryError> {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::unexpected(io_error(errno));
    return static_cast<std::int64_t>(info.st_size);
  };
  auto add = [&](std::int64_t bytes) { completed = completed > INT64_MAX - bytes ? INT64_MAX : completed + bytes; };

  // These lists drive the undo and hold only what this call did. An adopted copy enters neither,
  // so a later failure does not take it away here.
  std::vector<std::pair<fs::path, std::string>> published;  // forward: target, expected hash
  std::vector<fs::path> taken_back;                         // backward: copy path (now staged)

  // A copy already in place counts only when an earlier run of this
  // operation published it and it still holds the planned bytes.
  auto adopt = [&](const fs::path& copy, const fs::path& counted, const std::string& expected)
      -> std::expected<void, LibraryError> {
    if (!is_regular(copy)) return std::unexpected(conflict(copy.string()));
    auto digest = hash_file(copy);
    if (!digest) return std::unexpected(digest.error());
    if (*digest != expected) return std::unexpected(conflict(copy.string()));
    // Equal content is not proof enough, as someone else may have put the same file there. Without
    // this test a later undo could take away a file that the operation did not make.
    auto owned = copy_target_is_owned(copy, id, expected);
    if (!owned) return std::unexpected(owned.error());
    if (!*owned) return std::unexpected(conflict(copy.string()));
    // `counted` is the file whose size goes into the progress: the source while it exists,
    // otherwise the copy itself.
    auto bytes = size_of(counted);
    if (!bytes) return std::unexpected(bytes.error());
    add(*bytes);
    auto progressed = db::catalog::update_file_operation_progress(pool, id, completed, total);
    if (!progressed) return std::unexpected(catalog_error(progressed.error()));
    if (!*progressed) return std::unexpected(unavailable(id));
    return {};
  };

  auto forward_step = [&](const FileOperationSidecarRename& move) -> std::expected<void, LibraryError> {
    auto source = path_within_root(root, move.source_relative_path);
    if (!source) return std::unexpected(source.error());
    auto target = path_within_root(root, move.target_relative_path);
    if (!target) return std::unexpected(target.error());
    const std::string& expected = move.expected_blob_hash.hex;
    if (is_regular(*source)) {
      if (!exists_no_follow(*target)) {
        // An undo of an earlier run may have stopped with the copy moved aside.
        (void)settle_moved_aside_copy(*target, id, expected);
        // Refuses a changed source before any staging file is made.
        auto digest = hash_file(*source);
        if (!digest) return std::unexpected(digest.error());
        if (*digest != expected) return std::unexpected(conflict(source->string()));
        if (auto copied = stream_copy(pool, id, *source, *target, expected, completed, total); !copied) return copied;
        published.emplace_back(*target, expected);
        return {};
      }
      // Only an operation resumed after an interruption may find its copy in place.
      if (details.operation.state != "applying") return std::unexpected(conflict(target->string()));
      return adopt(*target, *source, expected);
    }
    // With the source gone, the step can only count as done by a copy in place that passes the
    // checks of `adopt`.
    if (!is_regular(*target)) return std::unexpected(conflict(source->string()));
    return adopt(*target, *target, expected);
  };

  auto backward_step = [&](const FileOperationSidecarRename& move) -> std::expected<void, LibraryError> {
    auto copy = path_within_root(root, move.target_relative_path);
    if (!copy) return std::unexpected(copy.error());
    auto original = path_within_root(root, move.source_relative_path);
    if (!original) return std::unexpected(original.error());
    if (!is_regular(*copy)) {
      if (is_regular(*original)) {
        // Taken back already; an interrupted run may have left it moved aside.
        (void)settle_moved_aside_copy(*copy, id, move.expected_blob_hash.hex);
        return {};
      }
      return std::unexpected(conflict(copy->string()));
    }
    // Taken now because the copy is moved away from this path below, while its size is added only
    // after that has worked.
    auto bytes = size_of(*copy);
    if (!bytes) return std::unexpected(bytes.error());
    // The copy is given up only while the original is there, so an undo does not remove the last
    // one.
    if (!is_regular(*original)) return std::unexpected(conflict(copy->string()));
    // A changed copy may hold someone's edits, and a changed original no longer stands in for the
    // copy. Either one stops the undo before anything moves.
    for (const fs::path* path : {&*copy, &*original}) {
      auto digest = hash_file(*path);
      if (!digest) return std::unexpected(digest.error());
      if (*digest != move.expected_blob_hash.hex) return std::unexpected(conflict(copy->string()));
    }
    // Sets the copy aside and does not delete it yet, so restore_staged_copy can bring it back if
    // a later step fails.
    if (auto staged = rollback_published_copy(*copy, id, move.expected_blob_hash.hex); !staged) return staged;
    add(*bytes);
    taken_back.push_back(*copy);
    file_operation_checkpoint();
    return {};
  };

  for (const auto& move : details.moves) {
    auto result = rolling_back ? backward_step(move) : forward_step(move);
    if (result) continue;
    bool complete = true;
    if (!rolling_back) {
      for (auto it = published.rbegin(); it != published.rend(); ++it) {
        // A copy that is already gone needs no undo and does not make it incomplete.
        if (!exists_no_follow(it->first)) continue;
        if (!rollback_published_copy(it->first, id, it->second)) complete = false;
      }
    } else {
      for (auto it = taken_back.rbegin(); it != taken_back.rend(); ++it) {
        // The name is occupied, so nothing is put back over it.
        if (exists_no_follow(*it)) continue;
        if (!restore_staged_copy(*it, id)) complete = false;
      }
    }
    // After an incomplete undo the staging files and receipts stay, because a further attempt
    // depends on them.
    if (complete && !rolling_back) {
      // The row is about to be failed and will never resume: nothing of this
      // run stays in the user's library, except the receipts of copies an
      // earlier run published (they prove the copies are this operation's).
      for (const auto& entry : details.moves) {
        auto target = path_within_root(root, entry.target_relative_path);
        if (!target) continue;
        auto owned = copy_target_is_owned(*target, id, entry.expected_blob_hash.hex);
        if (owned && *owned) continue;
        if (auto receipt = copy_receipt_path(*target, id)) ::unlink(receipt->c_str());
      }
      for (const auto& folder : copy_folders(root, details)) remove_copy_leftovers(folder, id, CopyLeftovers::unfinished);
    }
    return std::unexpected(finish_failure(pool, id, rolling_back, complete, std::move(result.error())));
  }
  // Published copies keep their receipts (an undo needs them); the copies
  // taken back are gone for good once every entry is back.
  for (const auto& folder : copy_folders(root, details)) {
    remove_copy_leftovers(folder, id, rolling_back ? CopyLeftovers::all : CopyLeftovers::unfinished);
  }
  return {};
}

// plan -> fetch -> apply -> commit -> read back, for one new operation.
std::expected<FileOperation, LibraryError> run_operation(const db::Pool& pool, db::catalog::FileOperationPlan plan) {
  // The row is written before the disk is touched, so a run that stops later leaves a record for
  // recovery.
  auto planned = db::catalog::plan_file_operation(pool, plan);
  if (!planned) return std::unexpected(catalog_error(planned.error()));
  // The plan holds only what the caller asked for; the executors also need the root path, the list
  // of moves and the content hashes, which come from the catalog.
  auto details = db::catalog::fetch_file_operation(pool, plan.operation_id);
  if (!details) return std::unexpected(catalog_error(details.error()));
  if (!*details) return std::unexpected(unavailable(plan.operation_id));
  if (auto applied = apply_file_operation(pool, **details, false); !applied) return std::unexpected(applied.error());
  auto committed = db::catalog::commit_file_operation(pool, plan.operation_id);
  if (!committed) return std::unexpected(catalog_error(committed.error()));
  return read_back(pool, plan.space_id, plan.operation_id);
}

}  // namespace

// Works on text alone and returns the whole relative path: "2024/a.jpg" with the name " b.jpg "
// gives "2024/b.jpg".
std::expected<std::string, LibraryError> validate_rename_target(std::string_view source_relative_path,
                                                                std::string_view target_name) {
  auto refuse = [](std::string text) {
    return std::unexpected(LibraryError::make(LibraryError::Kind::InvalidRenameTarget, std::move(text)));
  };
  const std::string name = trim_white_space(target_name);
  // A separator in the name would turn the rename into a move to another folder. Names ending in a
  // dot are refused as well, since Windows drops that dot.
  if (name.empty() || name == "." || name == ".." || has_control(name) ||
      name.find_first_of("/\\") != std::string::npos || name.back() == ' ' || name.back() == '.') {
    return refuse(name);
  }
  if (source_relative_path.empty() || source_relative_path.find('\\') != std::string_view::npos ||
      has_bad_piece(source_relative_path)) {
    return refuse(std::string(source_relative_path));
  }
  if (reserved_device_name(name)) return refuse(name);
  const std::size_t slash = source_relative_path.rfind('/');
  std::string target =
      slash == std::string_view::npos ? name : std::string(source_relative_path.substr(0, slash)) + "/" + name;
  // The comparison is exact, so an unchanged name is refused while a change of case alone passes
  // and is handled later by rename_case_only.
  if (target == source_relative_path) return refuse(target);
  return target;
}

std::expected<void, LibraryError> validate_move_target(std::string_view source_relative_path,
                                                       std::string_view target_relative_path) {
  auto refuse = [&] {
    return std::unexpected(
        LibraryError::make(LibraryError::Kind::InvalidMoveTarget, std::string(target_relative_path)));
  };
  // Trimming serves only the test for emptiness; the target keeps its outer white space when it is
  // planned. The source is tested for being empty and nothing more.
  if (source_relative_path.empty() || trim_white_space(target_relative_path).empty() ||
      target_relative_path == source_relative_path) {
    return refuse();
  }
  if (target_relative_path.find('\\') != std::string_view::npos || has_control(target_relative_path)) return refuse();
  if (has_bad_piece(target_relative_path)) return refuse();
  // Looks at the first piece only, which keeps moves and copies out of the trash folder at the
  // root. Trashing builds its own target and does not pass it through this check.
  if (split_pieces(target_relative_path).front() == kRecoverableTrashFolder) return refuse();
  return {};
}

// Does the disk work but does not commit: on success the caller still has to call
// commit_file_operation. It may be repeated for the same operation, since the executors recognise
// steps that are already done.
std::expected<void, LibraryError> apply_file_operation(const db::Pool& pool, const FileOperationDetails& operation,
                                                       bool rolling_back) {
  const std::string& kind = operation.operation.operation_kind;
  const bool copy = kind == "copy";
  // Tested before the state changes, so an unknown kind leaves the row as it was.
  if (!copy && kind != "move" && kind != "rename" && kind != "recoverable_trash") {
    return std::unexpected(LibraryError::make(LibraryError::Kind::UnsupportedFileOperation, kind));
  }
  // Changes the row but not the `operation` in hand, which goes on reading "planned";
  // copy_executor relies on this to tell a fresh run from a resumed one.
  if (!rolling_back && operation.operation.state == "planned") {
    auto started = db::catalog::set_file_operation_state(pool, operation.operation.operation_id, "applying", std::nullopt);
    if (!started) return std::unexpected(catalog_error(started.error()));
    if (!*started) return std::unexpected(unavailable(operation.operation.operation_id));
  }
  // Move, rename and trash are all renames below one root, so they share an executor; a copy has
  // to keep its source and needs its own.
  return copy ? copy_executor(pool, operation, rolling_back) : rename_executor(pool, operation, rolling_back);
}

std::expected<FileOperation, LibraryError> revert_file_operation(const db::Pool& pool, const Uuid& space_id,
                                                                 const Uuid& operation_id) {
  auto details = db::catalog::fetch_file_operation(pool, operation_id);
  if (!details) return std::unexpected(catalog_error(details.error()));
  // Only an applied operation can be reverted, so a second revert of the same one is answered as
  // unavailable.
  if (!*details || (*details)->operation.space_id != space_id || (*details)->operation.state != "applied") {
    return std::unexpected(unavailable(operation_id));
  }
  // Stored before any file moves back: if the run stops here, recovery reads this state and
  // carries on in the same direction.
  auto marked = db::catalog::set_file_operation_state(pool, operation_id, "rolling_back", std::nullopt);
  if (!marked) return std::unexpected(catalog_error(marked.error()));
  if (!*marked) return std::unexpected(unavailable(operation_id));
  if (auto undone = apply_file_operation(pool, **details, true); !undone) {
    // The executors do not mark a failed rollback themselves, so it is recorded here.
    return std::unexpected(mark_failed(pool, operation_id, undone.error()));
  }
  auto committed = db::catalog::commit_file_operation(pool, operation_id);
  if (!committed) return std::unexpected(catalog_error(committed.error()));
  return read_back(pool, space_id, operation_id);
}

std::expected<FileOperation, LibraryError> rename_original(const db::Pool& pool, const Uuid& space_id,
                                                           const Uuid& library_id, const Uuid& asset_id,
                                                           const std::string& source_relative_path,
                                                           const std::string& target_name) {
  auto target = validate_rename_target(source_relative_path, target_name);
  if (!target) return std::unexpected(target.error());
  return run_operation(pool, {Uuid::random_v4(), space_id, library_id, asset_id, "rename", source_relative_path,
                              std::move(*target)});
}

std::expected<FileOperation, LibraryError> move_original(const db::Pool& pool, const Uuid& space_id,
                                                         const Uuid& library_id, const Uuid& asset_id,
                                                         const std::string& source_relative_path,
                                                         const std::string& target_relative_path) {
  if (auto checked = validate_move_target(source_relative_path, target_relative_path); !checked) {
    return std::unexpected(checked.error());
  }
  return run_operation(pool, {Uuid::random_v4(), space_id, library_id, asset_id, "move", source_relative_path,
                              target_relative_path});
}

std::expected<FileOperation, LibraryError> copy_original(const db::Pool& pool, const Uuid& space_id,
                                                         const Uuid& library_id, const Uuid& asset_id,
                                                         const std::string& source_relative_path,
                                                         const std::string& target_relative_path) {
  if (auto checked = validate_move_target(source_relative_path, target_relative_path); !checked) {
    return std::unexpected(checked.error());
  }
  return run_operation(pool, {Uuid::random_v4(), space_id, library_id, asset_id, "copy", source_relative_path,
                              target_relative_path});
}

std::expected<FileOperation, LibraryError> recoverably_trash_original(const db::Pool& pool, const Uuid& space_id,
                                                                      const Uuid& library_id, const Uuid& asset_id,
                                                                      const std::string& source_relative_path) {
  if (auto checked = validate_move_target(source_relative_path, "placeholder"); !checked) {
    return std::unexpected(LibraryError::make(LibraryError::Kind::InvalidMoveTarget, "placeholder"));
  }
  // A file that lies in a trash folder, at whatever depth, cannot be trashed again.
  for (std::string_view piece : split_pieces(source_relative_path)) {
    if (piece == kRecoverableTrashFolder) {
      return std::unexpected(LibraryError::make(LibraryError::Kind::InvalidMoveTarget, source_relative_path));
    }
  }
  // Made here and not in the call below because it is also part of the target path. "2024/a.jpg"
  // goes to the trash folder, then the identifier, then "2024/a.jpg", so two files trashed from
  // one path do not collide.
  const Uuid operation_id = Uuid::random_v4();
  std::string target =
      std::string(kRecoverableTrashFolder) + "/" + operation_id.to_string() + "/" + source_relative_path;
  return run_operation(pool, {operation_id, space_id, library_id, asset_id, "recoverable_trash", source_relative_path,
                              std::move(target)});
}

// Meant to be all or nothing: when one item fails, the items trashed before it are reverted and
// that item's error is returned.
std::expected<std::vector<FileOperation>, LibraryError> recoverably_trash_originals(
    const db::Pool& pool, const Uuid& space_id, const std::vector<RecoverableTrashItem>& items) {
  auto bad_size = [&] {
    return std::unexpected(LibraryError::make(LibraryError::Kind::InvalidRecoverableTrashBatchSize,
                                              std::to_string(items.size())));
  };
  if (items.empty() || items.size() > kMaxTrashBatch) return bad_size();
  // An asset listed twice would be looked for again after it had moved. Five items with four
  // different assets give a set of 4, less than 5, and the batch is refused before it starts.
  std::set<Uuid> distinct;
  for (const auto& item : items) distinct.insert(item.asset_id);
  if (distinct.size() < items.size()) return bad_size();

  std::vector<FileOperation> trashed;
  for (const auto& item : items) {
    auto operation = recoverably_trash_original(pool, space_id, item.library_id, item.asset_id,
                                                item.source_relative_path);
    if (operation) {
      trashed.push_back(std::move(*operation));
      continue;
    }
    for (auto it = trashed.rbegin(); it != trashed.rend(); ++it) {
      // A revert that fails ends the loop at once, and the answer names that operation instead of
      // the item that failed first.
      if (!revert_file_operation(pool, space_id, it->operation_id)) return std::unexpected(recovery_required(it->operation_id));
    }
    return std::unexpected(operation.error());
  }
  return trashed;
}

std::expected<std::optional<FileOperation>, LibraryError> restore_recoverably_trashed_original(
    const db::Pool& pool, const Uuid& space_id, const Uuid& asset_id) {
  auto found = db::catalog::find_restorable_trash_operation(pool, space_id, asset_id);
  if (!found) return std::unexpected(catalog_error(found.error()));
  // An empty optional means that there is nothing to restore, which is not an error.
  if (!*found) return std::optional<FileOperation>{};
  auto reverted = revert_file_operation(pool, space_id, **found);
  if (!reverted) return std::unexpected(reverted.error());
  return std::optional<FileOperation>{std::move(*reverted)};
}

// Takes each interrupted operation to an end, onward or back. Disk failures are gathered per
// operation so that one does not stop the others, while errors from fetching, committing or
// reading back end the whole run.
std::expected<FileOperationRecovery, LibraryError> recover_interrupted_file_operations(const db::Pool& pool,
                                                                                     const Uuid& space_id) {
  auto interrupted = db::catalog::list_interrupted_file_operations(pool, space_id);
  if (!interrupted) return std::unexpected(catalog_error(interrupted.error()));
  FileOperationRecovery recovery;
  for (const Uuid& id : *interrupted) {
    auto details = db::catalog::fetch_file_operation(pool, id);
    if (!details) return std::unexpected(catalog_error(details.error()));
    // The row is gone since the list was made, so it is passed over.
    if (!*details) continue;
    // The journal says which way the interrupted run went; both executors
    // count a step whose file is already where this direction puts it as done.
    const bool rolling_back = (*details)->operation.state == "rolling_back";
    auto finished = apply_file_operation(pool, **details, rolling_back);
    if (!finished && !rolling_back) {
      // Forward work that cannot be completed is taken back to where it
      // started; steps whose file never moved count as taken back.
      std::string why = finished.error().message();
      // The same `details` can serve again, as the backward steps do not read the state in it.
      // This pass also takes back steps that an earlier run finished, which the executor's own
      // undo leaves in place.
      if (auto undone = apply_file_operation(pool, **details, true); !undone) {
        why += "; taking it back failed too: " + undone.error().message();
      }
      (void)db::catalog::set_file_operation_state(pool, id, "failed", why);
      recovery.failed.push_back({id, why});
      continue;
    }
    // An unfinished rollback is reported but the row is not marked failed; it stays
    // "rolling_back", so a later recovery can try again.
    if (!finished) {
      recovery.failed.push_back({id, finished.error().message()});
      continue;
    }
    // Serves both directions: a finished rollback is committed by the same call, and the state it
    // ends in is read back below.
    auto committed = db::catalog::commit_file_operation(pool, id);
    if (!committed) return std::unexpected(catalog_error(committed.error()));
    auto record = read_back(pool, space_id, id);
    if (!record) return std::unexpected(record.error());
    recovery.recovered.push_back(std::move(*record));
  }
  return recovery;
}

// Gives one line per operation, the recovered ones first, and an empty list when nothing was
// interrupted.
std::vector<std::string> file_operation_recovery_lines(const FileOperationRecovery& recovery) {
  std::vector<std::string> lines;
  for (const FileOperation& operation : recovery.recovered) {
    lines.push_back("file operation " + operation.operation_id.to_string() + " was interrupted and is now " +
                    operation.state);
  }
  for (const auto& [id, why] : recovery.failed) {
    lines.push_back("file operation " + id.to_string() + " was interrupted and could not be finished: " + why);
  }
  return lines;
}

}  // namespace ambrisa::library
