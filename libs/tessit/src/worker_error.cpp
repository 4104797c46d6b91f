/*
 * Builds the text for a worker failure from its kind: most kinds put a fixed prefix before the
 * detail, four pass the detail through alone, and the usage kind ignores it for a fixed command
 * line.
 */
#include "ambrisa/tessit/worker_error.hpp"

namespace ambrisa::tessit {

std::string WorkerError::message() const {
  switch (kind) {
    case Kind::Runtime: return "worker runtime failed: " + detail;
    case Kind::Io:
    case Kind::Database:
    case Kind::Job:
    case Kind::Model: return detail;
    case Kind::Usage: return "usage: tessit [--drain|--watch|--catalog-watch|--remote-watch]";
    case Kind::HostContract: return "invalid PC worker host contract: " + detail;
    case Kind::MlRuntime: return "invalid PC ML runtime: " + detail;
    case Kind::PeopleProjection: return "PC people projection failed: " + detail;
    case Kind::PetProjection: return "PC pet projection failed: " + detail;
    case Kind::RemoteConfiguration: return "invalid remote worker configuration: " + detail;
    case Kind::RemoteConnection: return "remote worker connection failed: " + detail;
  }
  // Reached when kind holds a value outside the listed cases; the switch has no default.
  return detail;
}

}  // namespace ambrisa::tessit
