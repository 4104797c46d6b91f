// Identity clustering of 10k, 50k and 100k synthetic 512-value faces (about
// ten faces per person, with noise, some photos holding two faces), on every
// hardware thread and on one. Prints the total time of the call and the
// compared pairs per second for each, and the threaded speed-up. The
// single-threaded run on 100k faces takes minutes: it runs only when
// AMBRISA_BENCH_FACE_CLUSTERING_SINGLE_100K=1.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ambrisa/ml/face_identity_clustering.hpp"

namespace {

using namespace ambrisa;

// Makes synthetic faces scattered around random person centres and times the identity clustering
// on them, on all hardware threads and then on one. make_faces stamps every face with the profile
// and space declared here, and run passes the same profile to the clustering. main compares the
// cluster and unassigned counts of the two runs before it prints the single-threaded figures and
// the speed-up, and returns 1 when they differ.
const platform::Uuid kProfile = *platform::Uuid::parse("e844e780-8079-46b1-999d-2e3a27078a50");
const platform::Uuid kSpace = *platform::Uuid::parse("2b0c3a52-52c4-4a55-9b07-6bd1c1b2b0a1");

std::vector<ml::FaceIdentityEmbedding> make_faces(std::size_t count) {
  // Seeded with the count, so with one standard library each size gets the same faces on every
  // run, and both thread counts work on equal input.
  std::mt19937_64 random(count);
  std::normal_distribution<float> normal;
  std::uniform_real_distribution<float> noise_level(0.3F, 1.1F);
  // 10,000 faces give 1,000 people. The minimum of 1 keeps people - 1 below from wrapping round
  // for fewer than ten faces.
  const std::size_t people = std::max<std::size_t>(1, count / 10);
  std::uniform_int_distribution<std::size_t> pick_person(0, people - 1);
  std::vector<float> centres(people * ml::kIdentityDimensions);
  for (float& x : centres) x = normal(random);

  std::vector<ml::FaceIdentityEmbedding> faces(count);
  std::vector<double> v(ml::kIdentityDimensions);
  for (std::size_t f = 0; f < count; ++f) {
    // The person is drawn at random for each face, so ten faces per person is an average and some
    // people get more or fewer.
    const float* centre = centres.data() + pick_person(random) * ml::kIdentityDimensions;
    const float noise = noise_level(random);
    double sum = 0;
    for (std::size_t k = 0; k < v.size(); ++k) {
      v[k] = centre[k] + noise * normal(random);
      sum += v[k] * v[k];
    }
    auto& face = faces[f];
    face.embedding.resize(ml::kIdentityDimensions);
    // Dividing by the root of the summed squares gives the vector length 1. It takes a second loop
    // because the sum is known only after the last value.
    for (std::size_t k = 0; k < v.size(); ++k) face.embedding[k] = static_cast<float>(v[k] / std::sqrt(sum));
    // Every fifth face shares a photo with the one before it: face 4 gives 4 - 0 and face 5 gives
    // 5 - 1, both photo4. The number after the colon is the face's own, so the ids stay unique.
    face.face_instance_id = "photo" + std::to_string(f - f / 5) + ":" + std::to_string(f);
    face.source_blob_hash = std::string(64, 'a');
    face.aligned_input_sha256 = std::string(64, 'b');
    face.space_id = kSpace;
    face.identity_profile_id = kProfile;
  }
  return faces;
}

// What one timed call leaves behind. The two counts serve to compare runs, and pairs over seconds
// gives the printed rate.
struct Run {
  double seconds = 0;
  std::size_t clusters = 0;
  std::size_t unassigned = 0;
  std::uint64_t pairs = 0;
};

Run run(const std::vector<ml::FaceIdentityEmbedding>& faces, unsigned threads) {
  // Only the clustering call lies between the two clock readings; the check of the result comes
  // after them.
  const auto start = std::chrono::steady_clock::now();
  const auto result = ml::cluster_face_identities(faces, kProfile, ml::FaceTevPolicy{}, {threads});
  const auto end = std::chrono::steady_clock::now();
  if (!result) {
    std::fprintf(stderr, "bench_face_clustering: %s\n", result.error().message().c_str());
    std::exit(1);
  }
  return {std::chrono::duration<double>(end - start).count(), result->clusters.size(), result->unassigned.size(),
          result->compared_pairs};
}

void print(const char* figure, const std::string& size, const Run& r) {
  std::printf("BENCH face_clustering.%s_total_%s %.3f s\n", figure, size.c_str(), r.seconds);
  std::printf("BENCH face_clustering.%s_pairs_per_second_%s %.4g pairs/s\n", figure, size.c_str(),
              static_cast<double>(r.pairs) / r.seconds);
}

}  // namespace

int main() {
  // Line buffering shows each figure as soon as it is printed, also through a pipe, which matters
  // when the next run takes minutes.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // hardware_concurrency may return 0 when the number is unknown; one thread is used then.
  const unsigned threads = std::max(1U, std::thread::hardware_concurrency());
  const char* full = std::getenv("AMBRISA_BENCH_FACE_CLUSTERING_SINGLE_100K");
  // Only the exact value 1 turns the long run on; an unset variable or any other text leaves it
  // off.
  const bool single_100k = full != nullptr && std::string_view(full) == "1";
  std::printf("face_clustering: %u threads\n", threads);
  for (const std::size_t count : {10000U, 50000U, 100000U}) {
    const std::string size = std::to_string(count / 1000) + "k";
    const auto faces = make_faces(count);
    const Run threaded = run(faces, threads);
    std::printf("face_clustering: %s faces, %zu clusters, %zu unassigned\n", size.c_str(), threaded.clusters,
                threaded.unassigned);
    print("threaded", size, threaded);
    if (count == 100000U && !single_100k) {
      std::printf("face_clustering: single-threaded run on 100k faces skipped "
                  "(set AMBRISA_BENCH_FACE_CLUSTERING_SINGLE_100K=1 to run it)\n");
      // The threaded figures for 100k are already printed at this point; only the single run and
      // the speed-up are left out.
      continue;
    }
    const Run single = run(faces, 1);
    // Compares how many clusters and unassigned faces there are, not which faces each cluster
    // holds.
    if (single.clusters != threaded.clusters || single.unassigned != threaded.unassigned) {
      std::fprintf(stderr, "bench_face_clustering: one thread and %u threads disagree on %s faces\n", threads,
                   size.c_str());
      return 1;
    }
    print("single", size, single);
    // One thread's time over the threaded time: 60 s against 10 s prints 6.00 x.
    std::printf("BENCH face_clustering.threaded_speedup_%s %.2f x\n", size.c_str(), single.seconds / threaded.seconds);
  }
  return 0;
}
