#pragma once

// Which files of a library belong together: Live photo stills and movies that
// share a content identifier, and (when RAW+JPEG pairing is on) a JPEG or
// HEIC image and the RAW file it names or that shares its folder and stem.
// Pure computation over the files' pair evidence.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ambrisa/media/evidence_probes.hpp"
#include "ambrisa/tessit/discovery.hpp"

namespace ambrisa::tessit::handlers {

struct PairSelectionEntry {
  std::string relative_path;
  std::string blob_hash;
  std::optional<std::string> mime_type;
  media::PairEvidence evidence;
};

struct SelectedMediaPair {
  std::size_t primary = 0;    // index into the entries
  std::size_t companion = 0;  // index into the entries
  std::string pair_kind;      // "live_zevir" or "raw_jpeg"
  nlohmann::json evidence;
};

// Live photo pairs first, then RAW+JPEG pairs by RawFileName, then by stem.
std::vector<SelectedMediaPair> select_media_pair_candidates(const std::vector<PairSelectionEntry>& entries,
                                                            bool group_raw_jpeg_pairs);

// The files a pairs job reads: those whose folder holds both halves of some
// kind of pair (a RAW and a JPEG/HEIC file, or a still and a movie).
std::vector<DiscoveredFile> select_pair_candidate_files(const std::vector<DiscoveredFile>& files);

}  // namespace ambrisa::tessit::handlers
