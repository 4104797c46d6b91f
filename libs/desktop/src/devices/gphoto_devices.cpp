// Cameras and phones through libgphoto2: its detected cameras are listed,
// their picture files are the objects, the shutter and the capture settings
// go through the camera's body, and a folder opened as libgphoto2's
// "Directory Browse" camera works the same way.
#include <dlfcn.h>
#include <gphoto2/gphoto2.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#include "ambrisa/desktop/devices/gphoto_cameras.hpp"

namespace ambrisa::desktop::devices {
namespace {

// Size of the pieces in which read_object hands a picture to its sink. A sink can refuse at each
// piece, so this also sets how often a transfer notices cancellation.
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
  X(gp_file_unref) \
  X(gp_camera_capture) \
  X(gp_camera_get_abilities) \
  X(gp_camera_get_config) \
  X(gp_camera_get_single_config) \
  X(gp_camera_set_single_config) \
  X(gp_widget_count_children) \
  X(gp_widget_get_child) \
  X(gp_widget_get_choice) \
  X(gp_widget_count_choices) \
  X(gp_widget_get_name) \
  X(gp_widget_get_range) \
  X(gp_widget_get_readonly) \
  X(gp_widget_get_type) \
  X(gp_widget_get_value) \
  X(gp_widget_set_value) \
  X(gp_widget_free)

// One pointer for each name in the list above, typed from the library's header. A name added to
// the list gets both its member here and its lookup in gphoto_library().
struct Gphoto {
#define AMBRISA_GPHOTO_POINTER(name) decltype(&::name) name = nullptr;
  AMBRISA_GPHOTO_FUNCTIONS(AMBRISA_GPHOTO_POINTER)
#undef AMBRISA_GPHOTO_POINTER
};

// The loaded library, or why it is unavailable.
const std::expected<Gphoto, std::string>& gphoto_library() {
  // Loading runs once, even when several threads ask first. A failure is kept as well, so later
  // calls answer the same error without another attempt.
  static const std::expected<Gphoto, std::string> loaded = []() -> std::expected<Gphoto, std::string> {
    // RTLD_NOW makes unresolved symbols fail here instead of at a later call. The handle is not
    // closed after success, since the stored pointers must stay valid for the rest of the process.
    void* handle = ::dlopen("libgphoto2.so.6", RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    if (!handle) return std::unexpected("the camera library libgphoto2 cannot be loaded: " + std::string(::dlerror()));
    Gphoto g;
    bool complete = true;
// One absent symbol makes the whole library count as unavailable, so code that got past
// gphoto_library() needs no null check on a pointer.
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


// The library must already be loaded, because the message text comes from libgphoto2 itself.
std::string gp_text(int code) { return gp().gp_result_as_string(code); }

}  // namespace

// One open connection to a camera, closed by its destructor. The camera is exited before its
// reference is dropped, and the context goes last because the exit still uses it. Null members are
// skipped, so a session that failed halfway through opening can be destroyed as well.
struct CameraSession {
  GPContext* context = nullptr;
  Camera* camera = nullptr;
  ~CameraSession() {
    if (camera) {
      gp().gp_camera_exit(camera, context);
      gp().gp_camera_unref(camera);
    }
    if (context) gp().gp_context_unref(context);
  }
};

namespace {

using Session = CameraSession;


// The port of the path: a listed one, or one the generic entry of its kind
// ("^disk:" for every "disk:<folder>") stands for.
std::optional<GPPortInfo> port_info(GPPortInfoList* ports, const std::string& path) {
  const int index = gp().gp_port_info_list_lookup_path(ports, path.c_str());
  GPPortInfo info;
  // libgphoto2 reports errors as negative numbers and GP_OK is 0, so an index of 0 or more is a
  // usable entry.
  if (index < GP_OK || gp().gp_port_info_list_get_info(ports, index, &info) < GP_OK) return std::nullopt;
  return info;
}

// Callers hold camera_mutex(). The identifier is split at its last @: "Directory
// Browse@disk:/photos" gives the model "Directory Browse" and the port "disk:/photos". Both sides
// must be non-empty. Once the session exists, each early return releases it through its
// unique_ptr.
DeviceResult<std::unique_ptr<Session>> open_camera(const std::string& device_id) {
  const std::size_t at = device_id.rfind('@');
  if (at == std::string::npos || at == 0 || at + 1 == device_id.size()) {
    return std::unexpected("camera device identifier must be a model and a port joined by @");
  }
  const std::string model = device_id.substr(0, at);
  const std::string port = device_id.substr(at + 1);
  // This check has to come before the first gp() call, which dereferences the loaded library
  // without testing it.
  if (const auto& loaded = gphoto_library(); !loaded) return std::unexpected(loaded.error());
  auto session = std::make_unique<Session>();
  session->context = gp().gp_context_new();
  if (int r = gp().gp_camera_new(&session->camera); r < GP_OK) return std::unexpected("camera open failed: " + gp_text(r));

  CameraAbilitiesList* abilities_list = nullptr;
  gp().gp_abilities_list_new(&abilities_list);
  std::unique_ptr<CameraAbilitiesList, int (*)(CameraAbilitiesList*)> abilities_owner(abilities_list,
                                                                                    gp().gp_abilities_list_free);
  gp().gp_abilities_list_load(abilities_list, session->context);
  // The model must match a driver's name for it, and a negative index means that none does.
  const int model_index = gp().gp_abilities_list_lookup_model(abilities_list, model.c_str());
  if (model_index < GP_OK) return std::unexpected("camera open failed: no camera driver knows the model " + model);
  CameraAbilities abilities;
  gp().gp_abilities_list_get_abilities(abilities_list, model_index, &abilities);
  // The driver and the port are both set before gp_camera_init, so that it opens this very camera.
  // Without a driver set, libgphoto2 would detect a camera by itself and could pick another one.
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
  // The root becomes an empty prefix, so a file there is "/a.jpg" and not "//a.jpg". Below it the
  // folder is used as it stands: "/DCIM" gives "/DCIM/a.jpg".
  const std::string base = folder == "/" ? "" : folder;
  for (int i = 0; i < gp().gp_list_count(files); ++i) {
    const char* name = nullptr;
    if (gp().gp_list_get_name(files, i, &name) == GP_OK && name && *name) out.push_back(base + "/" + name);
  }
  // Subfolders come after the folder's own files, so a picture in the root is listed ahead of
  // those in deeper folders. The still-camera capture without shutter relies on this order when it
  // takes the first entry.
  CameraList* folders = nullptr;
  gp().gp_list_new(&folders);
  std::unique_ptr<CameraList, int (*)(CameraList*)> folders_owner(folders, gp().gp_list_free);
  if (int r = gp().gp_camera_folder_list_folders(session.camera, folder.c_str(), folders, session.context); r < GP_OK) {
    return std::unexpected("camera folder listing failed: " + gp_text(r));
  }
  for (int i = 0; i < gp().gp_list_count(folders); ++i) {
    const char* name = nullptr;
    if (gp().gp_list_get_name(folders, i, &name) != GP_OK || !name || !*name) continue;
    // A failure in a subfolder ends the whole walk with its error, though names gathered so far
    // remain in `out`.
    if (auto done = collect_files(session, base + "/" + name, out); !done) return done;
  }
  return {};
}

// Reverses the joining in collect_files: "/DCIM/a.jpg" becomes "/DCIM" and "a.jpg", and "/a.jpg"
// becomes "/" and "a.jpg". An id without a slash is taken as a file in the root.
std::pair<std::string, std::string> split_object(const std::string& object_id) {
  const std::size_t slash = object_id.rfind('/');
  if (slash == std::string::npos) return {"/", object_id};
  return {slash == 0 ? "/" : object_id.substr(0, slash), object_id.substr(slash + 1)};
}

// libgphoto2 keeps per-process driver state: one camera operation at a time,
// for every camera interface of the program. Still captures reach the
// portable-device operations while they hold it.
std::recursive_mutex& camera_mutex() {
  // A recursive mutex is required: set_control, for one, holds it while calling
  // read_gphoto_camera, which locks it again on the same thread. A plain mutex would deadlock
  // there.
  static std::recursive_mutex mutex;
  return mutex;
}

// A real camera's body, driven through its open session.
class GphotoBody final : public CameraBody {
 public:
  explicit GphotoBody(CameraSession& session) : session_(session) {}

  // The operation count is the number of bits set in the driver's mask, so a mask with two flags
  // gives 2. Still capture needs either the full capture or the trigger. If the abilities cannot
  // be read, a default record is answered instead of an error.
  CameraBodyAbilities abilities() override {
    CameraAbilities abilities;
    if (gp().gp_camera_get_abilities(session_.camera, &abilities) < GP_OK) return {};
    const auto operations = static_cast<unsigned>(abilities.operations);
    return {static_cast<std::uint32_t>(std::popcount(operations)),
            (operations & (GP_OPERATION_CAPTURE_IMAGE | GP_OPERATION_TRIGGER_CAPTURE)) != 0};
  }

  // False means the driver has no trigger, which lets fire() fall back to capture(). Other
  // failures are errors.
  DeviceResult<bool> trigger() override {
    const int r = gp().gp_camera_trigger_capture(session_.camera, session_.context);
    if (r == GP_ERROR_NOT_SUPPORTED) return false;
    if (r < GP_OK) return std::unexpected("WPD still capture failed: " + gp_text(r));
    return true;
  }

  // An empty optional means the driver does not support capture. On success the result is the new
  // picture's object id.
  DeviceResult<std::optional<std::string>> capture() override {
    CameraFilePath path{};
    const int r = gp().gp_camera_capture(session_.camera, GP_CAPTURE_IMAGE, &path, session_.context);
    if (r == GP_ERROR_NOT_SUPPORTED) return std::optional<std::string>();
    if (r < GP_OK) return std::unexpected("WPD still capture failed: " + gp_text(r));
    const std::string folder = path.folder;
    // Builds the same form of id as collect_files, with one slash between folder and name, so
    // split_object can take it apart again: folder "/" and name "x.jpg" give "/x.jpg".
    return std::optional<std::string>((folder == "/" || folder.empty() ? "" : folder) + "/" + path.name);
  }

  DeviceResult<std::vector<CameraSetting>> settings() override {
    CameraWidget* root = nullptr;
    const int r = gp().gp_camera_get_config(session_.camera, &root, session_.context);
    // A camera without a configuration tree has no settings, which is an empty list and not a
    // failure.
    if (r == GP_ERROR_NOT_SUPPORTED) return std::vector<CameraSetting>{};
    if (r < GP_OK) return std::unexpected("camera settings unavailable: " + gp_text(r));
    std::vector<CameraSetting> out;
    collect(root, out);
    // Freeing the root frees the whole tree, so the children visited by collect must not be freed
    // on their own.
    gp().gp_widget_free(root);
    return out;
  }

  // Fetches the setting, changes it, sends it, then fetches it again. The answer is the value the
  // camera reports afterwards, which can differ from the one asked for, or an empty optional when
  // the setting cannot be fetched again.
  DeviceResult<std::optional<std::string>> write_setting(const std::string& name, const std::string& text) override {
    CameraWidget* widget = nullptr;
    if (int r = gp().gp_camera_get_single_config(session_.camera, name.c_str(), &widget, session_.context); r < GP_OK) {
      return std::unexpected("the camera has no setting " + name + " (" + gp_text(r) + ")");
    }
    std::unique_ptr<CameraWidget, int (*)(CameraWidget*)> owner(widget, gp().gp_widget_free);
    CameraWidgetType type;
    gp().gp_widget_get_type(widget, &type);
    int r = GP_OK;
    // gp_widget_set_value takes an untyped pointer: a range widget reads a float through it, while
    // menu, radio and text widgets read a string. The wrong kind would be misread, so the type is
    // looked up first.
    if (type == GP_WIDGET_RANGE) {
      const float number = std::strtof(text.c_str(), nullptr);
      r = gp().gp_widget_set_value(widget, &number);
    } else {
      r = gp().gp_widget_set_value(widget, text.c_str());
    }
    // The camera is contacted only if the widget accepted the value, and either failure is
    // reported by the check below.
    if (r >= GP_OK) r = gp().gp_camera_set_single_config(session_.camera, name.c_str(), widget, session_.context);
    if (r < GP_OK) return std::unexpected(gp_text(r));
    CameraWidget* after = nullptr;
    if (gp().gp_camera_get_single_config(session_.camera, name.c_str(), &after, session_.context) < GP_OK) {
      return std::optional<std::string>();
    }
    std::unique_ptr<CameraWidget, int (*)(CameraWidget*)> after_owner(after, gp().gp_widget_free);
    return read(after).value;
  }

 private:
  static CameraSetting read(CameraWidget* widget) {
    CameraSetting setting;
    const char* name = nullptr;
    if (gp().gp_widget_get_name(widget, &name) == GP_OK && name) setting.name = name;
    // Starts as read-only, so a failed query leaves the setting not writable.
    int readonly = 1;
    gp().gp_widget_get_readonly(widget, &readonly);
    setting.writable = readonly == 0;
    CameraWidgetType type;
    gp().gp_widget_get_type(widget, &type);
    // Only radio and menu widgets have choices. For range and text settings the list stays empty,
    // and set_control takes an empty list as a sign to check numeric limits.
    if (type == GP_WIDGET_RADIO || type == GP_WIDGET_MENU) {
      for (int i = 0; i < gp().gp_widget_count_choices(widget); ++i) {
        const char* choice = nullptr;
        if (gp().gp_widget_get_choice(widget, i, &choice) == GP_OK && choice) setting.choices.emplace_back(choice);
      }
    }
    if (type == GP_WIDGET_RANGE) {
      float low = 0, high = 0, increment = 0, value = 0;
      if (gp().gp_widget_get_range(widget, &low, &high, &increment) == GP_OK) {
        setting.minimum = low;
        setting.maximum = high;
        setting.step = increment;
      }
      // The float is turned into text so that range values and choice values share one field.
      if (gp().gp_widget_get_value(widget, &value) == GP_OK) setting.value = camera_number_text(value);
    } else if (type == GP_WIDGET_RADIO || type == GP_WIDGET_MENU || type == GP_WIDGET_TEXT) {
      // The value is read as a string only for the types that store one. Other kinds, such as
      // toggles and dates, hold numbers, so they get no value here.
      const char* value = nullptr;
      if (gp().gp_widget_get_value(widget, &value) == GP_OK && value) setting.value = value;
    }
    return setting;
  }

  // Flattens the tree: windows and sections are only walked through, and the settings inside them
  // are added in tree order.
  static void collect(CameraWidget* widget, std::vector<CameraSetting>& out) {
    CameraWidgetType type;
    gp().gp_widget_get_type(widget, &type);
    if (type == GP_WIDGET_WINDOW || type == GP_WIDGET_SECTION) {
      for (int i = 0; i < gp().gp_widget_count_children(widget); ++i) {
        CameraWidget* child = nullptr;
        if (gp().gp_widget_get_child(widget, i, &child) == GP_OK && child) collect(child, out);
      }
      return;
    }
    out.push_back(read(widget));
  }

  // Not owned. The session must outlive this body.
  CameraSession& session_;
};

// Opens the camera and its body; the body lives no longer than the session.
struct OpenCamera {
  // Declared before the body because members are destroyed in reverse order: the body goes first,
  // while the session it refers to is still open.
  std::unique_ptr<CameraSession> session;
  std::unique_ptr<CameraBody> body;
};

// Callers hold camera_mutex(). The library is loaded and the camera opened before the factory is
// asked for a body.
DeviceResult<OpenCamera> open_with_body(const std::string& device_id, const CameraBodies& bodies) {
  auto session = open_camera(device_id);
  if (!session) return std::unexpected(session.error());
  OpenCamera open{std::move(*session), nullptr};
  // The body may keep this reference, since the session lives on the heap and its address stays
  // the same when OpenCamera is moved out to the caller.
  open.body = bodies(*open.session);
  if (!open.body) return std::unexpected("camera open failed: the camera's body cannot be driven");
  return open;
}

// Lists what autodetection finds without opening a camera. Each id is the model and port joined by
// @, the form that open_camera splits again. The given type is put on each device.
DeviceResult<std::vector<CameraDevice>> detect_cameras(std::string_view device_type) {
  std::lock_guard lock(camera_mutex());
  if (const auto& loaded = gphoto_library(); !loaded) return std::unexpected(loaded.error());
  GPContext* context = gp().gp_context_new();
  CameraList* found = nullptr;
  gp().gp_list_new(&found);
  const int r = gp().gp_camera_autodetect(found, context);
  std::vector<CameraDevice> devices;
  // A failed detection skips the loop but not the two releases below it, and its error is returned
  // only after them.
  for (int i = 0; r >= GP_OK && i < gp().gp_list_count(found); ++i) {
    const char* model = nullptr;
    const char* port = nullptr;
    gp().gp_list_get_name(found, i, &model);
    gp().gp_list_get_value(found, i, &port);
    if (!model || !port) continue;
    devices.push_back(CameraDevice{std::string(model) + "@" + port, model, std::string(device_type), {}, {}, {}, {}, {}});
  }
  gp().gp_list_free(found);
  gp().gp_context_unref(context);
  if (r < GP_OK) return std::unexpected("camera detection failed: " + gp_text(r));
  return devices;
}

// Fires the shutter: the trigger where the camera has one, else a full
// capture, which leaves the picture on the card as well. Answers the new
// picture's object id when the camera named it.
DeviceResult<std::optional<std::string>> fire(CameraBody& body, std::string_view unsupported) {
  // The caller supplies the message for a camera without still capture, so each interface keeps
  // its own wording.
  if (!body.abilities().still_capture) return std::unexpected(std::string(unsupported));
  auto triggered = body.trigger();
  if (!triggered) return std::unexpected(triggered.error());
  // An empty optional here is success without a name. A caller that needs the picture has to
  // compare listings from before and after.
  if (*triggered) return std::optional<std::string>();
  auto captured = body.capture();
  if (!captured) return std::unexpected(captured.error());
  // From capture() an empty optional means unsupported, so unlike the trigger's case it becomes an
  // error.
  if (!*captured) return std::unexpected(std::string(unsupported));
  return captured;
}

// Keeps no camera open between calls. The operations on a single camera take the lock, open a
// session, do their work and close it on return, so a camera that was unplugged shows up as an
// error of the next call.
class GphotoPortableDevices final : public PortableDevices {
 public:
  explicit GphotoPortableDevices(CameraBodies bodies) : bodies_(std::move(bodies)) {}

  DeviceResult<std::vector<CameraDevice>> list() override {
    auto detected = detect_cameras("wpd");
    if (!detected) return detected;
    for (CameraDevice& device : *detected) {
      // A camera that cannot be read is still listed, with its name only.
      if (auto read = read_gphoto_camera(device.device_id, bodies_)) {
        // The record replaces the whole entry, so the detected name is carried over first.
        read->name = device.name;
        device = std::move(*read);
      }
    }
    return detected;
  }

  // The session closes when this returns, and the new picture's id is dropped even if the camera
  // named it.
  DeviceResult<void> shutter(const std::string& device_id) override {
    std::lock_guard lock(camera_mutex());
    auto open = open_with_body(device_id, bodies_);
    if (!open) return std::unexpected(open.error());
    auto fired = fire(*open->body, "WPD device does not support still image capture");
    if (!fired) return std::unexpected(fired.error());
    return {};
  }

  // Walks the entire storage from the root, so the cost grows with the number of folders and
  // files.
  DeviceResult<std::vector<std::string>> object_ids(const std::string& device_id) override {
    std::lock_guard lock(camera_mutex());
    auto session = open_camera(device_id);
    if (!session) return std::unexpected(session.error());
    std::vector<std::string> ids;
    if (auto done = collect_files(**session, "/", ids); !done) return std::unexpected(done.error());
    return ids;
  }

  DeviceResult<ObjectMetadata> object_metadata(const std::string& device_id, const std::string& object_id) override {
    std::lock_guard lock(camera_mutex());
    auto session = open_camera(device_id);
    if (!session) return std::unexpected(session.error());
    const auto [folder, name] = split_object(object_id);
    CameraFileInfo info;
    if (int r = gp().gp_camera_file_get_info((*session)->camera, folder.c_str(), name.c_str(), &info, (*session)->context);
        r < GP_OK) {
      return std::unexpected("WPD object properties unavailable: " + gp_text(r));
    }
    ObjectMetadata metadata{object_id, name, std::nullopt};
    // The type field is meaningful only when its flag is set. The three known types map to the
    // GUIDs that capture_extension_for_format understands: image/jpeg leads to "jpg" there. With
    // other types the format stays empty.
    if (info.file.fields & GP_FILE_INFO_TYPE) {
      const std::string type = info.file.type;
      if (type == GP_MIME_JPEG) metadata.format_guid = "38010000-AE6C-4804-98BA-C57B46965FE7";
      if (type == GP_MIME_PNG) metadata.format_guid = "380B0000-AE6C-4804-98BA-C57B46965FE7";
      if (type == GP_MIME_TIFF) metadata.format_guid = "380D0000-AE6C-4804-98BA-C57B46965FE7";
    }
    return metadata;
  }

  // libgphoto2 first fetches the complete picture into memory, and only then is it cut into pieces
  // for the sink. The lock is held throughout, including while the sink runs.
  DeviceResult<void> read_object(const std::string& device_id, const std::string& object_id,
                                 const ObjectSink& sink) override {
    std::lock_guard lock(camera_mutex());
    auto session = open_camera(device_id);
    if (!session) return std::unexpected(session.error());
    const auto [folder, name] = split_object(object_id);
    CameraFile* file = nullptr;
    gp().gp_file_new(&file);
    // The data pointer obtained below belongs to this file object, so the object must live until
    // the last piece has been handed over.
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
    // A picture of 150000 bytes goes out as 65536, 65536 and 18928 bytes. An empty one does not
    // reach the sink at all, and a refusal by the sink ends the loop with its error.
    for (unsigned long at = 0; at < size; at += kPieceBytes) {
      const std::size_t piece = std::min<unsigned long>(kPieceBytes, size - at);
      if (auto taken = sink(std::string_view(data + at, piece)); !taken) return taken;
    }
    return {};
  }

  // The request is checked against the camera's current record, then the
  // setting is read again from the driver before the write.
  DeviceResult<std::uint32_t> set_control(const std::string& device_id, const std::string& object_id,
                                          const std::string& control_id, std::uint32_t value) override {
    std::lock_guard lock(camera_mutex());
    // Opens and closes a session of its own, so the one opened further down is not a second
    // connection at the same time.
    auto state = read_gphoto_camera(device_id, bodies_);
    if (!state) return std::unexpected(state.error());
    auto checked = check_camera_control_request(*state, object_id, control_id, value);
    if (!checked) return std::unexpected(checked.error());
    auto open = open_with_body(device_id, bodies_);
    if (!open) return std::unexpected(open.error());
    auto settings = open->body->settings();
    if (!settings) return std::unexpected(settings.error());
    const CameraSetting* setting = nullptr;
    // The order of the names is a preference: the first name that the camera has wins, and once a
    // setting is found the remaining rounds change nothing.
    for (std::string_view name : camera_setting_names(control_id)) {
      for (const CameraSetting& candidate : *settings) {
        if (!setting && candidate.name == name) setting = &candidate;
      }
    }
    if (!setting || !setting->writable) return std::unexpected("camera driver no longer reports this control as writable");
    std::optional<std::string> text;
    // Without choices the setting is treated as a numeric range. Its limits go through
    // camera_control_value first, so that they are compared with the request in the control's own
    // units.
    if (setting->choices.empty()) {
      const auto at = [&](std::optional<float> end) {
        return end ? camera_control_value(control_id, camera_number_text(*end)) : std::nullopt;
      };
      // A step that is missing, zero or negative is passed as no step.
      if (auto ranged = check_camera_range(value, at(setting->minimum), at(setting->maximum),
                                           setting->step && *setting->step > 0 ? at(setting->step) : std::nullopt);
          !ranged) {
        return std::unexpected(ranged.error());
      }
      text = std::to_string(value);
    } else {
      // The camera's texts are converted to control values and compared with the request, and the
      // first match is sent back in the camera's own spelling.
      for (const std::string& choice : setting->choices) {
        if (!text && camera_control_value(control_id, choice) == value) text = choice;
      }
      if (!text) return std::unexpected("camera value is not one of the options reported by the device");
    }
    auto written = open->body->write_setting(setting->name, *text);
    if (!written) return std::unexpected("camera rejected the requested setting: " + written.error());
    // Prefers the value the camera reports after the write. If that is missing or cannot be
    // converted, the requested value is answered.
    if (*written) {
      if (auto in_force = camera_control_value(control_id, **written)) return *in_force;
    }
    return value;
  }

  // Follows the same course as set_control: check against the current record, open again, check
  // against fresh settings, write, and answer what is in force.
  DeviceResult<std::string> set_capture_resolution(const std::string& device_id, const std::string& object_id,
                                                   const std::string& resolution) override {
    std::lock_guard lock(camera_mutex());
    auto state = read_gphoto_camera(device_id, bodies_);
    if (!state) return std::unexpected(state.error());
    if (auto checked = check_capture_resolution_request(*state, object_id, resolution); !checked) {
      return std::unexpected(checked.error());
    }
    auto open = open_with_body(device_id, bodies_);
    if (!open) return std::unexpected(open.error());
    auto settings = open->body->settings();
    if (!settings) return std::unexpected(settings.error());
    const auto offered = capture_resolution_from_settings(*settings);
    if (!offered) return std::unexpected("capture resolution is no longer writable");
    // The choices can change between the two sessions, so the size is looked up again in the
    // settings just read.
    if (std::ranges::find(offered->choices, resolution) == offered->choices.end()) {
      return std::unexpected("resolution is no longer supported by this camera");
    }
    // The driver's own text of the size.
    std::string text = resolution;
    // Choices are compared in normalized form, but the text sent is the driver's. If none matches,
    // the requested text goes out unchanged. The break leaves only the inner loop.
    for (const CameraSetting& setting : *settings) {
      if (setting.name != kImageSizeSetting) continue;
      for (const std::string& choice : setting.choices) {
        if (normalize_capture_resolution(choice) == resolution) {
          text = choice;
          break;
        }
      }
    }
    auto written = open->body->write_setting(std::string(kImageSizeSetting), text);
    if (!written) return std::unexpected("camera rejected the requested resolution: " + written.error());
    // The reported text is normalized before it is returned, so callers see the same form as in
    // their request.
    if (*written) {
      if (auto in_force = normalize_capture_resolution(**written)) return *in_force;
    }
    return resolution;
  }

 private:
  CameraBodies bodies_;
};

// The same cameras as still cameras: a capture copies the camera's first
// picture, a shutter takes a new one and copies it.
class GphotoStillCameras final : public StillCameras {
 public:
  GphotoStillCameras(CameraBodies bodies, std::chrono::milliseconds poll)
      : bodies_(bodies), portable_(std::move(bodies)), poll_(poll) {}

  DeviceResult<std::vector<CameraDevice>> list() override { return detect_cameras("camera"); }

  // Without shutter, the first listed picture is copied. With it, the picture is the one the
  // camera named or else one that appears in later listings. Either way the copy goes through
  // transfer_device_object, so an existing destination is refused.
  DeviceResult<void> capture(const std::string& device_id, const std::filesystem::path& destination,
                             bool shutter) override {
    // A unique_lock, because the wait below has to release it. The nested locks taken by portable_
    // are on the same thread and rely on the mutex being recursive.
    std::unique_lock lock(camera_mutex());
    // Must be read before the shutter fires, since new pictures are recognized by their absence
    // from this listing.
    auto before = portable_.object_ids(device_id);
    if (!before) return std::unexpected(before.error());
    std::optional<std::string> picture;
    if (!shutter) {
      if (before->empty()) return std::unexpected("the camera holds no picture to transfer");
      picture = before->front();
    } else {
      auto open = open_with_body(device_id, bodies_);
      if (!open) return std::unexpected(open.error());
      auto fired = fire(*open->body, "WIA device does not expose a remote shutter command");
      if (!fired) return std::unexpected(fired.error());
      // Closes the camera before the listings below, which open sessions of their own. The body
      // still refers to the closed session and must not be used after this.
      open->session.reset();
      picture = *fired;
      // A triggered camera writes the picture to its card a little later.
      const std::set<std::string> known(before->begin(), before->end());
      // Skipped entirely when the camera named its picture. Otherwise there are up to 60 rounds of
      // sleep and listing: with a poll time of 500 ms the sleeps alone add up to 30 seconds.
      for (int pass = 0; !picture && pass < kShutterPasses; ++pass) {
        // Releasing the lock during the sleep lets other camera operations run in the meantime.
        lock.unlock();
        std::this_thread::sleep_for(poll_);
        lock.lock();
        auto now = portable_.object_ids(device_id);
        // A failed listing uses up one round and is tried again, so a camera that is briefly busy
        // does not end the wait.
        if (!now) continue;
        auto added = new_object_ids(known, std::move(*now));
        // If several pictures are new, the last in listing order is taken: with /a.jpg known, the
        // listing /a.jpg, /b.jpg, /c.jpg gives /c.jpg.
        if (!added.empty()) picture = added.back();
      }
      if (!picture) return std::unexpected("WIA shutter completed without producing a file");
    }
    auto copied = transfer_device_object(portable_, device_id, *picture, destination.string());
    if (!copied) return std::unexpected(copied.error());
    return {};
  }

 private:
  static constexpr int kShutterPasses = 60;
  // Must stay declared before portable_: members are initialized in this order, and the
  // constructor copies the factory here before moving it into portable_.
  CameraBodies bodies_;
  GphotoPortableDevices portable_;
  std::chrono::milliseconds poll_;
};

}  // namespace

// The body made here keeps a reference to the session, so whoever calls the factory must drop the
// body first, as OpenCamera does.
CameraBodies gphoto_camera_bodies() {
  return [](CameraSession& session) -> std::unique_ptr<CameraBody> { return std::make_unique<GphotoBody>(session); };
}

// Opens the camera for this one reading and describes its present state. Only a failure to open is
// an error, and later gaps just leave fields empty.
DeviceResult<CameraDevice> read_gphoto_camera(const std::string& device_id, const CameraBodies& bodies) {
  std::lock_guard lock(camera_mutex());
  auto open = open_with_body(device_id, bodies);
  if (!open) return std::unexpected(open.error());
  // An @ is certain to be found, because open_camera has already refused identifiers without one.
  const std::size_t at = device_id.rfind('@');
  CameraDevice device{device_id, device_id.substr(0, at), "wpd", {}, {}, {}, {}, {}};
  const CameraBodyAbilities abilities = open->body->abilities();
  device.capability_count = abilities.operation_count;
  device.supports_still_capture = abilities.still_capture;
  // A camera without still capture is returned with its operation count only. It gets no capture
  // object, controls or resolution, and its settings are not read.
  if (!abilities.still_capture) return device;
  device.capture_object_id = std::string(kCameraCaptureObjectId);
  // Settings that cannot be read leave the camera without controls.
  if (auto settings = open->body->settings()) {
    auto controls = camera_controls_from_settings(*settings);
    // An empty list is not stored, so the field keeps its initial state when no control was
    // recognized.
    if (!controls.empty()) device.controls = std::move(controls);
    device.capture_resolution = capture_resolution_from_settings(*settings);
  }
  return device;
}

// Creating the object touches neither the library nor a camera. Loading happens at the first
// operation, and a failure is reported there.
std::shared_ptr<PortableDevices> gphoto_portable_devices(CameraBodies bodies) {
  return std::make_shared<GphotoPortableDevices>(std::move(bodies));
}

// `poll` is the pause before each listing after a triggered shot, so it sets both how soon a
// picture is noticed and how long the wait can last.
std::shared_ptr<StillCameras> gphoto_still_cameras(CameraBodies bodies, std::chrono::milliseconds poll) {
  return std::make_shared<GphotoStillCameras>(std::move(bodies), poll);
}

}  // namespace ambrisa::desktop::devices
