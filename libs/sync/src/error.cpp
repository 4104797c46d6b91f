#include "ambrisa/sync/error.hpp"

namespace ambrisa::sync {

SyncError SyncError::io(std::error_code error) {
  SyncError made(SyncErrorKind::io, error.message());
  made.io_ = error;
  return made;
}

SyncError SyncError::message(std::string text) { return SyncError(SyncErrorKind::message, std::move(text)); }

SyncError SyncError::secure_random(std::string cause) {
  return SyncError(SyncErrorKind::secure_random, std::move(cause));
}

SyncError SyncError::serialization(std::string cause) {
  return SyncError(SyncErrorKind::serialization, std::move(cause));
}

std::string SyncError::text() const {
  switch (kind_) {
    case SyncErrorKind::catalog: return catalog_->message();
    case SyncErrorKind::io:
    case SyncErrorKind::message: return detail_;
    case SyncErrorKind::secure_random: return "secure random generation failed: " + detail_;
    case SyncErrorKind::serialization: return "serialization failed: " + detail_;
  }
  return detail_;
}

}  // namespace ambrisa::sync
