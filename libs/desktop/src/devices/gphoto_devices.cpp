// Cameras and phones as portable devices through libgphoto2: its detected
// cameras are listed, their picture files are the objects, and a folder
// opened as libgphoto2's "Directory Browse" camera works the same way.
// A device identifier is the camera model, "@" and its port path
// ("Directory Browse@disk:/home/me/card").
#include <dlfcn.h>
#include <gphoto2/gphoto2.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "ambrisa/desktop/devices/camera_devices.hpp"

namespace ambrisa::desktop::devices {
namespace {

constexpr std::size_t kPieceBytes = 65536;

// libgphoto2, loaded at first use with its own symbols bound first: its port
// library's regular expressions must reach the C library's functions, not
// the same-named ones another library of this program exports.
#define AMBRISA_GPHOTO_FUNCTIONS(X) \
  X(gp_abilities_list_get_abilities) \
  X(gp_abilities_list_load) \
  X(gp_abilities_list_lookup_model) \
  X(gp_abilities_list_new) \
  X(gp_camera_autodetect) \
  X(gp_camera_exit) \
  X(gp_camera_file_get) \
  X(gp_camera_file_get_info) \
  X(gp_camera_folder_list_files) \
  X(gp_camera_folder_list_folders) \
  X(gp_camera_init) \
  X(gp_camera_new) \
  X(gp_camera_set_abilities) \
  X(gp_camera_set_port_info) \
  X(gp_camera_trigger_capture) \
  X(gp_camera_unref) \
  X(gp_context_new) \
  X(gp_context_unref) \
  X(gp_file_get_data_and_size) \
  X(gp_file_new) \
  X(gp_list_count) \
  X(gp_list_free) \
  X(gp_list_get_name) \
  X(gp_list_get_value) \
  X(gp_list_new) \
  X(gp_port_info_list_get_info) \
  X(gp_port_info_list_load) \
  X(gp_port_info_list_new) \
  X(gp_result_as_string) \
  X(gp_abilities_list_free) \
  X(gp_port_info_list_free) \
  X(gp_port_info_list_lookup_path) \
  X(gp_file_unref)

struct Gphoto {
#define AMBRISA_GPHOTO_POINTER(name) decltype(&::name) name = nullptr;
  AMBRISA_GPHOTO_FUNCTIONS(AMBRISA_GPHOTO_POINTER)
#undef AMBRISA_GPHOTO_POINTER
};

// The loaded library, or why it is unavailable.
const std::expected<Gphoto, std::string>& gphoto_library() {
  static const std::expected<Gphoto, std::string> loaded = []() -> std::expected<Gphoto, std::string> {
    void* handle = ::dlopen("libgphoto2.so.6", RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    if (!handle) return std::unexpected("the camera library libgphoto2 cannot be loaded: " + std::string(::dlerror()));
    Gphoto g;
    bool complete = true;
#define AMBRISA_GPHOTO_RESOLVE(name) \
  g.name = reinterpret_cast<decltype(g.name)>(::dlsym(handle, #name)); \
  complete = complete && g.name != nullptr;
    AMBRISA_GPHOTO_FUNCTIONS(AMBRISA_GPHOTO_RESOLVE)
#undef AMBRISA_GPHOTO_RESOLVE
    if (!complete) return std::unexpected("the camera library libgphoto2 lacks functions this program needs");
    return g;
  }();
  return loaded;
}

// The functions, once gphoto_library() answered with them.
const Gphoto& gp() { return *gphoto_library(); }


std::string gp_text(int code) { return gp().gp_result_as_string(code); }

struct Session {
  GPContext* context = nullptr;
  Camera* camera = nullptr;
  ~Session() {
    if (camera) {
      gp().gp_camera_exit(camera, context);
      gp().gp_camera_unref(camera);
    }
    if (context) gp().gp_context_unref(context);
  }
};

// The port of the path: a listed one, or one the generic entry of its kind
// ("^disk:" for every "disk:<folder>") stands for.
std::optional<GPPortInfo> port_info(GPPortInfoList* ports, const std::string& path) {
  const int index = gp().gp_port_info_list_lookup_path(ports, path.c_str());
  GPPortInfo info;
  if (index < GP_OK || gp().gp_port_info_list_get_info(ports, index, &info) < GP_OK) return std::nullopt;
  return info;
}

DeviceResult<std::unique_ptr<Session>> open_camera(const std::string& device_id) {
  const std::size_t at = device_id.rfind('@');
  if (at == std::string::npos || at == 0 || at + 1 == device_id.size()) {
    return std::unexpected("camera device identifier must be a model and a port joined by @");
  }
  const std::string model = device_id.substr(0, at);
  const std::string port = device_id.substr(at + 1);
  if (const auto& loaded = gphoto_library(); !loaded) return std::unexpected(loaded.error());
  auto session = std::make_unique<Session>();
  session->context = gp().gp_context_new();
  if (int r = gp().gp_camera_new(&session->camera); r < GP_OK) return std::unexpected("camera open failed: " + gp_text(r));

  CameraAbilitiesList* abilities_list = nullptr;
  gp().gp_abilities_list_new(&abilities_list);
  std::unique_ptr<CameraAbilitiesList, int (*)(CameraAbilitiesList*)> abilities_owner(abilities_list,
                                                                                    gp().gp_abilities_list_free);
  gp().gp_abilities_list_load(abilities_list, session->context);
  const int model_index = gp().gp_abilities_list_lookup_model(abilities_list, model.c_str());
  if (model_index < GP_OK) return std::unexpected("camera open failed: no camera driver knows the model " + model);
  CameraAbilities abilities;
  gp().gp_abilities_list_get_abilities(abilities_list, model_index, &abilities);
  gp().gp_camera_set_abilities(session->camera, abilities);

  GPPortInfoList* ports = nullptr;
  gp().gp_port_info_list_new(&ports);
  std::unique_ptr<GPPortInfoList, int (*)(GPPortInfoList*)> ports_owner(ports, gp().gp_port_info_list_free);
  gp().gp_port_info_list_load(ports);
  auto info = port_info(ports, port);
  if (!info) return std::unexpected("camera open failed: the port " + port + " is not available");
  gp().gp_camera_set_port_info(session->camera, *info);
  if (int r = gp().gp_camera_init(session->camera, session->context); r < GP_OK) {
    return std::unexpected("camera open failed: " + gp_text(r));
  }
  return session;
}

// Every file below `folder`, depth first, as "<folder>/<name>".
DeviceResult<void> collect_files(Session& session, const std::string& folder, std::vector<std::string>& out) {
  CameraList* files = nullptr;
  gp().gp_list_new(&files);
  std::unique_ptr<CameraList, int (*)(CameraList*)> files_owner(files, gp().gp_list_free);
  if (int r = gp().gp_camera_folder_list_files(session.camera, folder.c_str(), files, session.context); r < GP_OK) {
    return std::unexpected("camera file listing failed: " + gp_text(r));
  }
  const std::string base = folder == "/" ? "" : folder;
  for (int i = 0; i < gp().gp_list_count(files); ++i) {
    const char* name = nullptr;
    if (gp().gp_list_get_name(files, i, &name) == GP_OK && name && *name) out.push_back(base + "/" + name);
  }
  CameraList* folders = nullptr;
  gp().gp_list_new(&folders);
  std::unique_ptr<CameraList, int (*)(CameraList*)> folders_owner(folders, gp().gp_list_free);
  if (int r = gp().gp_camera_folder_list_folders(session.camera, folder.c_str(), folders, session.context); r < GP_OK) {
    return std::unexpected("camera folder listing failed: " + gp_text(r));
  }
  for (int i = 0; i < gp().gp_list_count(folders); ++i) {
    const char* name = nullptr;
    if (gp().gp_list_get_name(folders, i, &name) != GP_OK || !name || !*name) continue;
    if (auto done = collect_files(session, base + "/" + name, out); !done) return done;
  }
  return {};
}

std::pair<std::string, std::string> split_object(const std::string& object_id) {
  const std::size_t slash = object_id.rfind('/');
  if (slash == std::string::npos) return {"/", object_id};
  return {slash == 0 ? "/" : object_id.substr(0, slash), object_id.substr(slash + 1)};
}

class GphotoPortableDevices final : public PortableDevices {
 public:
  DeviceResult<std::vector<CameraDevice>> list() override {
    std::lock_guard lock(mutex_);
    if (const auto& loaded = gphoto_library(); !loaded) return std::unexpected(loaded.error());
    GPContext* context = gp().gp_context_new();
    CameraList* found = nullptr;
    gp().gp_list_new(&found);
    const int r = gp().gp_camera_autodetect(found, context);
    std::vector<CameraDevice> devices;
    for (int i = 0; r >= GP_OK && i < gp().gp_list_count(found); ++i) {
      const char* model = nullptr;
      const char* port = nullptr;
      gp().gp_list_get_name(found, i, &model);
      gp().gp_list_get_value(found, i, &port);
      if (!model || !port) continue;
      CameraDevice device{std::string(model) + "@" + port, model, "wpd", {}, {}, {}, {}, {}};
      devices.push_back(std::move(device));
    }
    gp().gp_list_free(found);
    gp().gp_context_unref(context);
    if (r < GP_OK) return std::unexpected("camera detection failed: " + gp_text(r));
    return devices;
  }

  DeviceResult<void> shutter(const std::string& device_id) override {
    std::lock_guard lock(mutex_);
    auto session = open_camera(device_id);
    if (!session) return std::unexpected(session.error());
    const int r = gp().gp_camera_trigger_capture((*session)->camera, (*session)->context);
    if (r == GP_ERROR_NOT_SUPPORTED) return std::unexpected("WPD device does not support still image capture");
    if (r < GP_OK) return std::unexpected("WPD still capture failed: " + gp_text(r));
    return {};
  }

  DeviceResult<std::vector<std::string>> object_ids(const std::string& device_id) override {
    std::lock_guard lock(mutex_);
    auto session = open_camera(device_id);
    if (!session) return std::unexpected(session.error());
    std::vector<std::string> ids;
    if (auto done = collect_files(**session, "/", ids); !done) return std::unexpected(done.error());
    return ids;
  }

  DeviceResult<ObjectMetadata> object_metadata(const std::string& device_id, const std::string& object_id) override {
    std::lock_guard lock(mutex_);
    auto session = open_camera(device_id);
    if (!session) return std::unexpected(session.error());
    const auto [folder, name] = split_object(object_id);
    CameraFileInfo info;
    if (int r = gp().gp_camera_file_get_info((*session)->camera, folder.c_str(), name.c_str(), &info, (*session)->context);
        r < GP_OK) {
      return std::unexpected("WPD object properties unavailable: " + gp_text(r));
    }
    ObjectMetadata metadata{object_id, name, std::nullopt};
    if (info.file.fields & GP_FILE_INFO_TYPE) {
      const std::string type = info.file.type;
      if (type == GP_MIME_JPEG) metadata.format_guid = "38010000-AE6C-4804-98BA-C57B46965FE7";
      if (type == GP_MIME_PNG) metadata.format_guid = "380B0000-AE6C-4804-98BA-C57B46965FE7";
      if (type == GP_MIME_TIFF) metadata.format_guid = "380D0000-AE6C-4804-98BA-C57B46965FE7";
    }
    return metadata;
  }

  DeviceResult<void> read_object(const std::string& device_id, const std::string& object_id,
                                 const ObjectSink& sink) override {
    std::lock_guard lock(mutex_);
    auto session = open_camera(device_id);
    if (!session) return std::unexpected(session.error());
    const auto [folder, name] = split_object(object_id);
    CameraFile* file = nullptr;
    gp().gp_file_new(&file);
    std::unique_ptr<CameraFile, int (*)(CameraFile*)> file_owner(file, gp().gp_file_unref);
    if (int r = gp().gp_camera_file_get((*session)->camera, folder.c_str(), name.c_str(), GP_FILE_TYPE_NORMAL, file,
                                   (*session)->context);
        r < GP_OK) {
      return std::unexpected("WPD object stream unavailable: " + gp_text(r));
    }
    const char* data = nullptr;
    unsigned long size = 0;
    if (int r = gp().gp_file_get_data_and_size(file, &data, &size); r < GP_OK) {
      return std::unexpected("WPD object read failed: " + gp_text(r));
    }
    for (unsigned long at = 0; at < size; at += kPieceBytes) {
      const std::size_t piece = std::min<unsigned long>(kPieceBytes, size - at);
      if (auto taken = sink(std::string_view(data + at, piece)); !taken) return taken;
    }
    return {};
  }

  DeviceResult<std::uint32_t> set_control(const std::string&, const std::string&, const std::string&,
                                          std::uint32_t) override {
    return std::unexpected("the camera's capture settings cannot be changed from Ambrisa on this computer");
  }
  DeviceResult<std::string> set_capture_resolution(const std::string&, const std::string&,
                                                   const std::string&) override {
    return std::unexpected("the camera's capture settings cannot be changed from Ambrisa on this computer");
  }

 private:
  // libgphoto2 keeps per-process driver state: one camera operation at a time.
  std::mutex mutex_;
};

}  // namespace

std::shared_ptr<PortableDevices> gphoto_portable_devices() { return std::make_shared<GphotoPortableDevices>(); }

}  // namespace ambrisa::desktop::devices
