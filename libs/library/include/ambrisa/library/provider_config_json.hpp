/*
 * Maps each provider configuration struct to its JSON field names and the variant over them to a
 * tagged object. The variant's description supplies the "type" text, and the description of the
 * alternative it holds supplies the fields beside it. An unqualified call finds these overloads
 * through the namespace of the structs, which is also associated with the std::variant built from
 * them.
 */
#pragma once

#include "ambrisa/json/json.hpp"
#include "ambrisa/library/provider_config.hpp"

namespace ambrisa::library::provider_config {

// JSON form: one object with "type" (the kind text) beside the variant's
// snake_case fields; optional fields left out when not set.
inline const auto& describe(json::Tag<Filesystem>) {
  // Built once, on the first call, so the returned reference stays valid for later callers. With
  // no volume_id set, the tagged object is just {"type":"filesystem"}.
  static const auto d = json::record<Filesystem>("Filesystem", json::lenient,
                                                 json::field("volume_id", &Filesystem::volume_id, json::omit_none));
  return d;
}
inline const auto& describe(json::Tag<S3Compatible>) {
  static const auto d = json::record<S3Compatible>(
      "S3Compatible", json::lenient, json::field("endpoint", &S3Compatible::endpoint),
      json::field("bucket", &S3Compatible::bucket), json::field("region", &S3Compatible::region, json::omit_none),
      json::field("prefix", &S3Compatible::prefix, json::omit_none));
  return d;
}
inline const auto& describe(json::Tag<Webdav>) {
  static const auto d = json::record<Webdav>("Webdav", json::lenient, json::field("endpoint", &Webdav::endpoint),
                                             json::field("root", &Webdav::root, json::omit_none));
  return d;
}
inline const auto& describe(json::Tag<Sftp>) {
  // The port is a plain number without omit_none, so the default 22 is written out too.
  static const auto d = json::record<Sftp>(
      "Sftp", json::lenient, json::field("host", &Sftp::host), json::field("port", &Sftp::port),
      json::field("root", &Sftp::root, json::omit_none),
      json::field("known_hosts_mode", &Sftp::known_hosts_mode, json::omit_none));
  return d;
}
inline const auto& describe(json::Tag<Gdrive>) {
  static const auto d = json::record<Gdrive>("Gdrive", json::lenient,
                                             json::field("drive_id", &Gdrive::drive_id, json::omit_none),
                                             json::field("root_id", &Gdrive::root_id, json::omit_none));
  return d;
}
inline const auto& describe(json::Tag<Dropbox>) {
  static const auto d = json::record<Dropbox>(
      "Dropbox", json::lenient, json::field("root_namespace_id", &Dropbox::root_namespace_id, json::omit_none),
      json::field("path", &Dropbox::path, json::omit_none));
  return d;
}
inline const auto& describe(json::Tag<Onedrive>) {
  static const auto d = json::record<Onedrive>("Onedrive", json::lenient,
                                               json::field("drive_id", &Onedrive::drive_id, json::omit_none),
                                               json::field("item_id", &Onedrive::item_id, json::omit_none));
  return d;
}
inline const auto& describe_tagged(json::Tag<ProviderConfig>) {
  // The texts carry no types, so position alone ties them to the alternatives: index 1 is
  // S3Compatible and takes "s3-compatible". A new kind needs the same place here, in the variant
  // and in ProviderKind.
  static const auto d = json::tagged<ProviderConfig>(
      "ProviderConfig", "type", {"filesystem", "s3-compatible", "webdav", "sftp", "gdrive", "dropbox", "onedrive"});
  return d;
}

}  // namespace ambrisa::library::provider_config
