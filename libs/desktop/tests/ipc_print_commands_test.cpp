// The print commands through the dispatcher: page geometry, pages rendered
// from real image files (read back with the vips and exiftool programs), and
// the checks that let only an unchanged prepared page reach the printer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "ambrisa/desktop/print_pages.hpp"
#include "ambrisa/desktop/shell/app_state.hpp"
#include "ambrisa/platform/child_process.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "desktop_test_support.hpp"
#include "ipc_test_support.hpp"

namespace ambrisa::desktop::ipc {
namespace {

namespace fs = std::filesystem;

// Runs a shell command and gives back its standard output; the exit status is dropped. A pipe that
// can't be opened gives an empty text, so the caller's comparison fails instead of the program.
// Trailing newlines and spaces are trimmed, which lets expected values be written without them,
// while inner line breaks stay.
std::string run_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Keeps what it was asked to print.
struct RecordingPrinter final : PrintService {
  std::vector<fs::path> printed;
  std::expected<PrintReceipt, std::string> submit(const fs::path& page) override {
    printed.push_back(page);
    // The page is recorded before the receipt is built, so numbering starts at "job 1".
    return PrintReceipt{"test", "job " + std::to_string(printed.size())};
  }
};

// Sends print commands through a real dispatcher while the page cache sits in a temporary folder
// and a recording printer stands in for CUPS. The fixture keeps its own pointer to the printer and
// the application state, so a test can inspect what was submitted, or replace the print service
// after construction and have the handlers use the new one.
class PrintCommands : public ::testing::Test {
 protected:
  PrintCommands() {
    app->cache_root = folder.path / "cache";
    app->print_service = printer;
    states.manage(app);
  }

  // A PNG made by vips from a PPM of vertical colour bands (left to right).
  fs::path bands_image(const std::string& name, int width, int height, const std::vector<std::array<int, 3>>& colours) {
    const fs::path ppm = folder.path / (name + ".ppm");
    std::string bytes = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        // Scales x to a colour index by integer division. With 3 colours over 300 pixels, x = 99
        // gives 297 / 300 = 0, x = 100 gives 1 and x = 299 gives 897 / 300 = 2, so the index stays
        // below the number of colours.
        const auto& c = colours[static_cast<std::size_t>(x * static_cast<int>(colours.size()) / width)];
        // The header's maximum of 255 means one byte a sample; the cast keeps the bit pattern of
        // values above 127.
        for (int v : c) bytes.push_back(static_cast<char>(v));
      }
    }
    desktop_test::write_file(ppm, bytes);
    const fs::path png = folder.path / (name + ".png");
    // An EXPECT, because the fatal ASSERT macros can't be used in a function that returns a value.
    // A failed conversion therefore still returns the path, and the test goes on to fail at its
    // first use.
    EXPECT_EQ(std::system(("vips copy '" + ppm.string() + "' '" + png.string() + "'").c_str()), 0);
    return png;
  }

  Reply call(std::string name, std::string args) { return testing::call(dispatcher, tasks, std::move(name), std::move(args)); }
  // Starts from a small page, 50 x 75 mm at 72 dpi without margin or sharpening, and lets the
  // caller override or add arguments. At that size the page is 142 x 213 pixels: 50 / 25.4 * 72 =
  // 141.7 and 75 / 25.4 * 72 = 212.6, rounded to the nearest pixel.
  Reply prepare(const fs::path& source, nlohmann::json extra) {
    nlohmann::json args{{"path", source.string()}, {"paperWidthMm", 50}, {"paperHeightMm", 75}, {"marginMm", 0},
                        {"dpi", 72},               {"sharpenPercent", 0}};
    // update() replaces whole values and keeps nulls, so a test can send an explicit JSON null by
    // passing nullptr.
    args.update(extra);
    return call("rapid_prepare_print_page", args.dump());
  }
  // The page's samples at (x, y), as vips prints them.
  std::string pixel(const std::string& page, int x, int y) {
    return run_output("vips getpoint '" + page + "' " + std::to_string(x) + " " + std::to_string(y));
  }

  // Members are destroyed in reverse order, so the folder declared first outlasts the state and
  // dispatcher that work on files in it.
  desktop_test::TempFolder folder;
  std::shared_ptr<RecordingPrinter> printer = std::make_shared<RecordingPrinter>();
  std::shared_ptr<shell::AppState> app = std::make_shared<shell::AppState>();
  StateRegistry states;
  testing::QueuedTasks tasks;
  // Built from the address of the state registry and the runner of the task queue, so both have to
  // be declared above it.
  Dispatcher dispatcher{build_handlers(), tasks.runner(), CommandEnvironment{&states, nullptr, {}}};
};

TEST(PrintPageGeometry, PixelsMarginsAndLimits) {
  auto a4 = print_page_geometry(210, 297, 10, 300);
  ASSERT_TRUE(a4) << a4.error();
  EXPECT_EQ(a4->width, 2480U);
  EXPECT_EQ(a4->height, 3508U);
  EXPECT_EQ(a4->margin, 118U);
  // The largest accepted paper still fits the pixel budget at a low resolution: 2835 x 2835 is
  // about 8 million pixels. The same paper at 300 dpi, refused below, would be 11811 pixels a
  // side, about 139 million.
  auto large = print_page_geometry(1000, 1000, 0, 72);
  ASSERT_TRUE(large) << large.error();
  EXPECT_EQ(large->width, 2835U);
  struct Case {
    float width, height, margin;
    std::uint32_t dpi;
    std::string message;
  };
  const std::string range = "print paper, margin, or DPI is outside the supported range";
  // The first row leaves no width, since two margins of 75 mm use up 150 mm. The range rows each
  // step just past one limit, such as 49.9 mm of width or 71 and 1201 dpi. NaN has its own row
  // because every ordered comparison with it is false, so a check for "too small or too large"
  // would let it through.
  const std::vector<Case> refused = {
      {150, 297, 75, 300, "print margins leave no usable page area"},
      {1000, 1000, 0, 300, "print page exceeds the 64-megapixel working budget; reduce paper size or DPI"},
      {49.9f, 297, 0, 300, range},
      {210, 1000.5f, 0, 300, range},
      {210, 297, 100.5f, 300, range},
      {210, 297, 0, 71, range},
      {210, 297, 0, 1201, range},
      {std::nanf(""), 297, 0, 300, range},
  };
  for (const Case& c : refused) {
    auto geometry = print_page_geometry(c.width, c.height, c.margin, c.dpi);
    ASSERT_FALSE(geometry) << c.message;
    EXPECT_EQ(geometry.error(), c.message);
  }
}

// Several rows carry a second fault that belongs to a later check, so the message shows which
// check ran first: path, sharpening, fit mode, crop position, then paper and DPI. For example,
// "Fill" together with fillX 2 has to report the placement. Adding or moving a check in the
// command changes these answers.
TEST_F(PrintCommands, ArgumentsAreCheckedInOrderBeforeAnyFileIsRead) {
  const fs::path source = bands_image("s", 30, 20, {{200, 10, 10}});
  struct Case {
    std::string args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"path":"relative.png","sharpenPercent":500})", "print source must be an existing absolute file"},
      {R"({"path":")" + folder.path.string() + R"("})", "print source must be an existing absolute file"},
      {R"({"sharpenPercent":100.5,"fitMode":"Fill"})", "print sharpening is outside the supported range"},
      {R"({"fitMode":"Fill","fillX":2})", "print image placement must be fit or fill"},
      {R"({"fillY":1.5,"dpi":10})", "print crop position is outside the supported range"},
      {R"({"dpi":10})", "print paper, margin, or DPI is outside the supported range"},
  };
  // Each row is laid over valid defaults, so the faults written in the row are the only ones in
  // the request.
  for (const Case& c : cases) {
    Reply reply = prepare(source, nlohmann::json::parse(c.args));
    EXPECT_FALSE(reply.ok) << c.args;
    EXPECT_EQ(reply.value, c.message) << c.args;
  }
  // This has to come before the next prepare call: it shows that the refusals above did not even
  // create the page folder.
  EXPECT_FALSE(fs::exists(print_pages_folder(app->cache_root)));
  const fs::path not_an_image = folder.path / "notes.png";
  // The file exists and its name ends in .png, so it passes the path check and fails in the
  // decoder. Only the start of the message is compared because the decoder's own text follows.
  desktop_test::write_file(not_an_image, "plain words");
  EXPECT_TRUE(prepare(not_an_image, nlohmann::json::object()).value.starts_with("cannot decode print source: "));
}

// To fill 142 x 213 pixels the 300 x 200 source is scaled to the page's height, about 320 pixels
// wide, with thirds of about 107. The crop can slide over the surplus of about 178 pixels: fillX 0
// puts the page centre at source column 71 (red), 0.5 at about 160 (green) and 1 at about 249
// (blue).
TEST_F(PrintCommands, FillKeepsThePartTheCropPositionNames) {
  // A 3:2 landscape source of red, green and blue thirds on a portrait page.
  const fs::path source = bands_image("wide", 300, 200, {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}});
  // Samples are 16-bit with alpha last, so a full 8-bit 255 reads 65535 and the final 65535 is an
  // opaque pixel.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "65535 0 0 65535"}, {0.5, "0 65535 0 65535"}, {1.0, "0 0 65535 65535"}};
  for (const auto& [fill_x, centre] : cases) {
    Reply reply = prepare(source, {{"fitMode", "fill"}, {"fillX", fill_x}});
    ASSERT_TRUE(reply.ok) << reply.value;
    const auto page = nlohmann::json::parse(reply.value);
    EXPECT_EQ(page["width"], 142);
    EXPECT_EQ(page["height"], 213);
    EXPECT_EQ(pixel(page["path"], 71, 106), centre) << fill_x;
    EXPECT_EQ(pixel(page["path"], 71, 2), centre) << fill_x;  // the full height is kept: no margin, no white
  }
}

TEST_F(PrintCommands, FitPlacesTheImageInsideTheMarginsOnWhite) {
  // 50 x 75 mm at 72 dpi with 5 mm margins: a 142 x 213 page, a 14 pixel
  // margin and a 114 x 185 content box; a source of that aspect fills it.
  const fs::path source = bands_image("same", 114, 185, {{10, 20, 30}});
  // Both optional arguments are sent as JSON null here, not left out, and the command has to
  // accept that.
  Reply reply = prepare(source, {{"marginMm", 5}, {"fitMode", nullptr}, {"fillX", nullptr}});
  ASSERT_TRUE(reply.ok) << reply.value;
  const auto page = nlohmann::json::parse(reply.value);
  const std::string path = page["path"];
  // A prepared page lies directly in the managed folder under a random UUID with the extension
  // .tif; the print command later checks both the folder and the extension.
  EXPECT_EQ(fs::path(path).parent_path(), print_pages_folder(app->cache_root));
  EXPECT_TRUE(platform::Uuid::parse(fs::path(path).stem().string())) << path;
  EXPECT_EQ(fs::path(path).extension(), ".tif");
  // The reply's digest is the SHA-256 of the finished file. A caller hands it back as expectedBlob
  // when printing, which ties the print to these exact bytes.
  EXPECT_EQ(page["outputBlob"], platform::sha256_file(path)->sha256);
  // The four points straddle the edges of the content box, which covers columns 14 to 127 and rows
  // 14 to 198, so an offset of one pixel would show. An 8-bit value v becomes v * 257 in 16 bits:
  // 10, 20, 30 turn into 2570, 5140, 7710.
  EXPECT_EQ(pixel(path, 13, 13), "65535 65535 65535 65535");
  EXPECT_EQ(pixel(path, 14, 14), "2570 5140 7710 65535");
  EXPECT_EQ(pixel(path, 127, 198), "2570 5140 7710 65535");
  EXPECT_EQ(pixel(path, 128, 199), "65535 65535 65535 65535");
  // Three -s options make exiftool print bare values, one line for each tag.
  EXPECT_EQ(run_output("exiftool -s -s -s -BitsPerSample -ExtraSamples -ExifByteOrder -ProfileDescription '" + path + "'"),
            "16 16 16 16\nUnassociated Alpha\nLittle-endian (Intel, II)\nsRGB built-in");

  // Sharpening changes the pixels, never the page; each call writes a new file.
  const fs::path edge = bands_image("edge", 114, 185, {{64, 64, 64}, {192, 192, 192}});
  Reply plain = prepare(edge, {{"marginMm", 5}});
  Reply sharp = prepare(edge, {{"marginMm", 5}, {"sharpenPercent", 100}});
  ASSERT_TRUE(plain.ok && sharp.ok) << plain.value << sharp.value;
  const auto a = nlohmann::json::parse(plain.value);
  const auto b = nlohmann::json::parse(sharp.value);
  EXPECT_NE(a["path"], b["path"]);
  EXPECT_NE(a["outputBlob"], b["outputBlob"]);
  EXPECT_EQ(b["width"], 142);
  // Three files: the flat page from the start of the test and the two edge pages.
  EXPECT_EQ(std::distance(fs::directory_iterator(print_pages_folder(app->cache_root)), fs::directory_iterator()), 3);
}

// The refused files are byte-for-byte copies of a properly prepared page, so the digest matches
// and the refusal can only come from where the file lies or what it is called. After that come two
// accepted prints and finally a changed page.
TEST_F(PrintCommands, OnlyAnUnchangedManagedPageIsPrinted) {
  const fs::path source = bands_image("p", 40, 60, {{90, 90, 90}});
  Reply prepared = prepare(source, nlohmann::json::object());
  ASSERT_TRUE(prepared.ok) << prepared.value;
  const auto page = nlohmann::json::parse(prepared.value);
  const fs::path path = page["path"].get<std::string>();
  const std::string blob = page["outputBlob"];
  std::string upper = blob;
  // An upper-case digest has to be accepted as the same hash. The detour through unsigned char is
  // needed because toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto submit = [&](const std::string& p, const std::string& b) {
    return call("rapid_print_file", nlohmann::json{{"path", p}, {"expectedBlob", b}}.dump());
  };

  const fs::path folder_path = print_pages_folder(app->cache_root);
  const fs::path outside = folder.path / "page.tif";
  fs::copy_file(path, outside);
  // Differs from the page in the case of its extension and in not having a UUID for a name; it is
  // printed further down, so neither is a reason to refuse a file in the managed folder.
  const fs::path shouting = folder_path / "PAGE.TIF";
  fs::copy_file(path, shouting);
  const fs::path png = folder_path / "page.png";
  fs::copy_file(path, png);
  const std::string managed = "only Ambrisa-managed print-page TIFF files can be submitted";
  struct Case {
    std::string path, blob, message;
  };
  // The row with three ".." begins with the managed folder's own text but climbs out of it, so
  // comparing the unresolved path by prefix would accept it. The digest "xyz" comes with a valid
  // path, so its format is what gets reported.
  const std::vector<Case> refused = {
      {"relative.tif", blob, "print page must be an existing absolute file"},
      {path.string(), "xyz", "blob hash must be a 64-character hexadecimal SHA-256 digest"},
      {outside.string(), blob, managed},
      {(folder_path / ".." / ".." / ".." / "page.tif").string(), blob, managed},
      {png.string(), blob, managed},
  };
  for (const Case& c : refused) {
    Reply reply = submit(c.path, c.blob);
    EXPECT_FALSE(reply.ok) << c.path;
    EXPECT_EQ(reply.value, c.message) << c.path;
  }
  EXPECT_TRUE(printer->printed.empty());

  // This path leaves the managed folder and comes back in, so it names the same file. It has to be
  // accepted, and the printer must receive the plain path, as checked below.
  Reply printed = submit((folder_path / ".." / "print-pages" / path.filename()).string(), upper);
  ASSERT_TRUE(printed.ok) << printed.value;
  EXPECT_EQ(printed.value, R"({"handler":"test","receipt":"job 1"})");
  ASSERT_TRUE(submit(shouting.string(), blob).ok);
  ASSERT_EQ(printer->printed.size(), 2U);
  EXPECT_EQ(printer->printed[0], path);

  // One extra byte leaves name and place valid but changes the hash. The temporary stream closes
  // at the end of this statement, so the byte is on disk before the next submit reads the file.
  std::ofstream(path, std::ios::binary | std::ios::app) << 'x';
  Reply changed = submit(path.string(), blob);
  EXPECT_EQ(changed.value, "print page changed after its preview was prepared; prepare it again");
  // Still two: the changed page was refused before it reached the printer.
  EXPECT_EQ(printer->printed.size(), 2U);
}

TEST(CupsPrintService, ASchedulerThatDoesNotAnswerIsAFullSentence) {
  const desktop_test::TempFolder folder;
  ::setenv("CUPS_SERVER", (folder.path / "no-scheduler.sock").c_str(), 1);
  // CUPS_SERVER names a socket that does not exist, so no printer can be found. The page is not
  // created either, yet the expected sentence is the one about the printer. The variable is
  // cleared before the assertions, so a failure can't leave it set for later tests.
  auto receipt = cups_print_service()->submit(folder.path / "page.tif");
  ::unsetenv("CUPS_SERVER");
  ASSERT_FALSE(receipt);
  EXPECT_TRUE(receipt.error().starts_with("No default printer is set up in CUPS")) << receipt.error();
}

// A CUPS scheduler of the test's own: its configuration, spool and socket in
// a temporary folder, one default queue "pdf" with the generic PDF printer
// driver whose device is a file, so a printed page ends up as a PDF there.
class PrivateCups {
 public:
  static constexpr const char* kScheduler = "/usr/sbin/cupsd";
  static constexpr const char* kPdfDriver = "/usr/share/ppd/cupsfilters/Generic-PDF_Printer-PDF.ppd";

  explicit PrivateCups(const fs::path& root) : root_(root) {}
  // Ends the scheduler on every way out of the test, a failed assertion included. The object
  // should be declared after whatever deletes its folder, so that the process is gone before its
  // files are.
  ~PrivateCups() { scheduler_.kill(); }

  fs::path socket() const { return root_ / "cups.sock"; }
  fs::path output() const { return root_ / "out" / "page.pdf"; }

  // Starts the scheduler and waits until it answers; the text says why not.
  std::expected<void, std::string> start() {
    // The filters run as the scheduler's unprivileged user: the folders they read are open to it.
    for (const char* sub : {"etc/ppd", "spool", "cache", "state", "tmp", "log", "out"}) fs::create_directories(root_ / sub);
    // Owner may do everything, others may read and enter. Without the right to enter the root, the
    // filters could not reach any folder below it, whatever that folder's own mode.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    for (const char* sub : {"etc", "etc/ppd", "out"}) {
      fs::permissions(root_ / sub, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    }
    // Writable by all users with the sticky bit, like the system's /tmp: filters running as
    // another user can create files there but not remove each other's.
    fs::permissions(root_ / "tmp", fs::perms::all | fs::perms::sticky_bit);
    // CUPS finds a queue's driver by name in the ppd folder under ServerRoot, so the copy must be
    // called pdf.ppd for the queue "pdf".
    fs::copy_file(kPdfDriver, root_ / "etc" / "ppd" / "pdf.ppd");
    fs::permissions(root_ / "etc" / "ppd" / "pdf.ppd", fs::perms::others_read, fs::perm_options::add);
    const std::string r = root_.string();
    // Every folder and log is moved under the root, so the run doesn't touch a system-wide CUPS.
    // FileDevice Yes is needed because CUPS otherwise refuses queues whose device is a file.
    desktop_test::write_file(root_ / "etc" / "cups-files.conf",
                             "ServerRoot " + r + "/etc\nRequestRoot " + r + "/spool\nCacheDir " + r +
                                 "/cache\nStateDir " + r + "/state\nTempDir " + r + "/tmp\nErrorLog " + r +
                                 "/log/error_log\nAccessLog " + r + "/log/access_log\nPageLog " + r +
                                 "/log/page_log\nFileDevice Yes\n");
    // Listens on the domain socket alone, so no network port can clash, and asks for no login, so
    // the test can submit jobs as an ordinary user.
    desktop_test::write_file(root_ / "etc" / "cupsd.conf",
                             "Listen " + socket().string() +
                                 "\nLogLevel warn\nBrowsing No\nDefaultAuthType None\n"
                                 "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n");
    // DefaultPrinter, not Printer, makes this the default queue, which the print service looks
    // for. Idle and accepting lets the first job start without any administration. The output path
    // is absolute, so the URI gets its third slash from it.
    desktop_test::write_file(root_ / "etc" / "printers.conf", "<DefaultPrinter pdf>\nInfo Test PDF\nDeviceURI file://" +
                                                                 output().string() +
                                                                 "\nState Idle\nAccepting Yes\nShared No\n</DefaultPrinter>\n");
    platform::ProcessRequest request;
    request.program = kScheduler;
    // With -f the scheduler stays in the foreground, so the started child is the scheduler itself
    // and killing it works; otherwise it would detach into a process of its own.
    request.args = {"-f", "-c", r + "/etc/cupsd.conf", "-s", r + "/etc/cups-files.conf"};
    auto started = platform::ChildProcess::start(request);
    if (!started) return std::unexpected("cupsd cannot be started: " + started.error().message);
    scheduler_ = std::move(*started);
    // Up to 200 tries with 50 ms pauses, about 10 seconds plus the time lpstat takes. The searched
    // text does not occur in "scheduler is not running", so that answer keeps the loop going.
    for (int attempt = 0; attempt < 200; ++attempt) {
      if (lpstat({"-r"}).find("scheduler is running") != std::string::npos) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string errors;
    scheduler_.read_stderr(errors);
    return std::unexpected("cupsd did not come up: " + errors + desktop_test::read_file(root_ / "log" / "error_log"));
  }

  // Waits until the queue holds no unfinished job; false when it never gets there.
  bool wait_idle() {
    // Waits for about 60 seconds of pauses at most. An empty list means idle, and lpstat() also
    // returns an empty text when it can't be run, so completed() should confirm the job
    // afterwards.
    for (int attempt = 0; attempt < 1200; ++attempt) {
      if (lpstat({"-W", "not-completed", "-o", "pdf"}).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  bool completed(const std::string& job) {
    // The space after the job name keeps "pdf-1" from matching "pdf-10".
    return lpstat({"-W", "completed", "-o", "pdf"}).find(job + " ") != std::string::npos;
  }

  std::string lpstat(std::vector<std::string> args) const {
    platform::ProcessRequest request;
    request.program = "lpstat";
    request.args = std::move(args);
    // Points just this child at the private scheduler, so the queries keep working after the test
    // has cleared the variable in its own process.
    request.env_set = {{"CUPS_SERVER", socket().string()}};
    request.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto run = platform::run_process(request);
    return run ? run->stdout_bytes : std::string();
  }

  std::string error_log() const { return desktop_test::read_file(root_ / "log" / "error_log"); }

 private:
  fs::path root_;
  platform::ChildProcess scheduler_;
};

// A prepared page goes through the print command and CUPS's own filters into
// a one-page PDF of the queue's paper.
TEST_F(PrintCommands, APreparedPagePrintsAsAPdfThroughARealScheduler) {
  if (!fs::exists(PrivateCups::kScheduler) || !fs::exists(PrivateCups::kPdfDriver)) {
    GTEST_SKIP() << "the CUPS scheduler or the generic PDF printer driver is not installed (scripts/setup installs them)";
  }
  // The random part keeps simultaneous runs out of each other's folder.
  const fs::path cups_root = fs::path("/tmp") / ("ambrisa-cups-" + platform::Uuid::random_v4().to_string().substr(0, 8));
  struct Remove {
    fs::path path;
    ~Remove() {
      // The overload with an error code reports a failure instead of throwing; an exception
      // leaving this destructor would end the test program.
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } remove{cups_root};  // a short path: the socket's name must fit a socket address
  PrivateCups cups(cups_root);
  auto started = cups.start();
  ASSERT_TRUE(started) << started.error();
  ::setenv("CUPS_SERVER", cups.socket().c_str(), 1);
  // Replaces the recording printer from the constructor. The handlers share this state object, so
  // the next print command goes to CUPS.
  app->print_service = cups_print_service();

  const fs::path source = bands_image("print", 60, 90, {{200, 30, 30}, {30, 200, 30}});
  Reply prepared = prepare(source, {{"dpi", 150}});
  ASSERT_TRUE(prepared.ok) << prepared.value;
  const auto page = nlohmann::json::parse(prepared.value);
  Reply printed = call("rapid_print_file",
                       nlohmann::json{{"path", page["path"]}, {"expectedBlob", page["outputBlob"]}}.dump());
  ::unsetenv("CUPS_SERVER");
  ASSERT_TRUE(printed.ok) << printed.value;
  // Job ids are the queue name and a counter, and the spool is new, so the first job is pdf-1.
  EXPECT_EQ(printed.value, R"({"handler":"cups","receipt":"print job pdf-1"})");
  // Submitting only queues the page; the filters write the PDF afterwards. Reading it before the
  // queue is idle could find no file or half of one.
  ASSERT_TRUE(cups.wait_idle()) << cups.error_log();
  ASSERT_TRUE(cups.completed("pdf-1")) << cups.error_log();

  platform::ProcessRequest info;
  info.program = "pdfinfo";
  info.args = {cups.output().string()};
  auto read = platform::run_process(info);
  ASSERT_TRUE(read && read->exit_code == 0) << (read ? read->stderr_bytes : read.error().message) << cups.error_log();
  // The spacing is pdfinfo's column layout, and the newline after the 1 rules out 10 or more
  // pages.
  EXPECT_NE(read->stdout_bytes.find("Pages:           1\n"), std::string::npos) << read->stdout_bytes;
  // 612 x 792 points is 8.5 x 11 inches at 72 points an inch: the paper of the queue, not the 50 x
  // 75 mm of the prepared page.
  EXPECT_NE(read->stdout_bytes.find("Page size:       612 x 792 pts (letter)"), std::string::npos) << read->stdout_bytes;
}

}  // namespace
}  // namespace ambrisa::desktop::ipc
