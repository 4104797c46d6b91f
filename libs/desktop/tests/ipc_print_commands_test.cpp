// The print commands through the dispatcher: page geometry, pages rendered
// from real image files (read back with the vips and exiftool programs), and
// the checks that let only an unchanged prepared page reach the printer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "ambrisa/desktop/print_pages.hpp"
#include "ambrisa/desktop/shell/app_state.hpp"
#include "ambrisa/platform/sha256.hpp"
#include "desktop_test_support.hpp"
#include "ipc_test_support.hpp"

namespace ambrisa::desktop::ipc {
namespace {

namespace fs = std::filesystem;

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
    return PrintReceipt{"test", "job " + std::to_string(printed.size())};
  }
};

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
        const auto& c = colours[static_cast<std::size_t>(x * static_cast<int>(colours.size()) / width)];
        for (int v : c) bytes.push_back(static_cast<char>(v));
      }
    }
    desktop_test::write_file(ppm, bytes);
    const fs::path png = folder.path / (name + ".png");
    EXPECT_EQ(std::system(("vips copy '" + ppm.string() + "' '" + png.string() + "'").c_str()), 0);
    return png;
  }

  Reply call(std::string name, std::string args) { return testing::call(dispatcher, tasks, std::move(name), std::move(args)); }
  Reply prepare(const fs::path& source, nlohmann::json extra) {
    nlohmann::json args{{"path", source.string()}, {"paperWidthMm", 50}, {"paperHeightMm", 75}, {"marginMm", 0},
                        {"dpi", 72},               {"sharpenPercent", 0}};
    args.update(extra);
    return call("rapid_prepare_print_page", args.dump());
  }
  // The page's samples at (x, y), as vips prints them.
  std::string pixel(const std::string& page, int x, int y) {
    return run_output("vips getpoint '" + page + "' " + std::to_string(x) + " " + std::to_string(y));
  }

  desktop_test::TempFolder folder;
  std::shared_ptr<RecordingPrinter> printer = std::make_shared<RecordingPrinter>();
  std::shared_ptr<shell::AppState> app = std::make_shared<shell::AppState>();
  StateRegistry states;
  testing::QueuedTasks tasks;
  Dispatcher dispatcher{build_handlers(), tasks.runner(), CommandEnvironment{&states, nullptr, {}}};
};

TEST(PrintPageGeometry, PixelsMarginsAndLimits) {
  auto a4 = print_page_geometry(210, 297, 10, 300);
  ASSERT_TRUE(a4) << a4.error();
  EXPECT_EQ(a4->width, 2480U);
  EXPECT_EQ(a4->height, 3508U);
  EXPECT_EQ(a4->margin, 118U);
  auto large = print_page_geometry(1000, 1000, 0, 72);
  ASSERT_TRUE(large) << large.error();
  EXPECT_EQ(large->width, 2835U);
  struct Case {
    float width, height, margin;
    std::uint32_t dpi;
    std::string message;
  };
  const std::string range = "print paper, margin, or DPI is outside the supported range";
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
  for (const Case& c : cases) {
    Reply reply = prepare(source, nlohmann::json::parse(c.args));
    EXPECT_FALSE(reply.ok) << c.args;
    EXPECT_EQ(reply.value, c.message) << c.args;
  }
  EXPECT_FALSE(fs::exists(print_pages_folder(app->cache_root)));
  const fs::path not_an_image = folder.path / "notes.png";
  desktop_test::write_file(not_an_image, "plain words");
  EXPECT_TRUE(prepare(not_an_image, nlohmann::json::object()).value.starts_with("cannot decode print source: "));
}

TEST_F(PrintCommands, FillKeepsThePartTheCropPositionNames) {
  // A 3:2 landscape source of red, green and blue thirds on a portrait page.
  const fs::path source = bands_image("wide", 300, 200, {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}});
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
  Reply reply = prepare(source, {{"marginMm", 5}, {"fitMode", nullptr}, {"fillX", nullptr}});
  ASSERT_TRUE(reply.ok) << reply.value;
  const auto page = nlohmann::json::parse(reply.value);
  const std::string path = page["path"];
  EXPECT_EQ(fs::path(path).parent_path(), print_pages_folder(app->cache_root));
  EXPECT_TRUE(platform::Uuid::parse(fs::path(path).stem().string())) << path;
  EXPECT_EQ(fs::path(path).extension(), ".tif");
  EXPECT_EQ(page["outputBlob"], platform::sha256_file(path)->sha256);
  EXPECT_EQ(pixel(path, 13, 13), "65535 65535 65535 65535");
  EXPECT_EQ(pixel(path, 14, 14), "2570 5140 7710 65535");
  EXPECT_EQ(pixel(path, 127, 198), "2570 5140 7710 65535");
  EXPECT_EQ(pixel(path, 128, 199), "65535 65535 65535 65535");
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
  EXPECT_EQ(std::distance(fs::directory_iterator(print_pages_folder(app->cache_root)), fs::directory_iterator()), 3);
}

TEST_F(PrintCommands, OnlyAnUnchangedManagedPageIsPrinted) {
  const fs::path source = bands_image("p", 40, 60, {{90, 90, 90}});
  Reply prepared = prepare(source, nlohmann::json::object());
  ASSERT_TRUE(prepared.ok) << prepared.value;
  const auto page = nlohmann::json::parse(prepared.value);
  const fs::path path = page["path"].get<std::string>();
  const std::string blob = page["outputBlob"];
  std::string upper = blob;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto submit = [&](const std::string& p, const std::string& b) {
    return call("rapid_print_file", nlohmann::json{{"path", p}, {"expectedBlob", b}}.dump());
  };

  const fs::path folder_path = print_pages_folder(app->cache_root);
  const fs::path outside = folder.path / "page.tif";
  fs::copy_file(path, outside);
  const fs::path shouting = folder_path / "PAGE.TIF";
  fs::copy_file(path, shouting);
  const fs::path png = folder_path / "page.png";
  fs::copy_file(path, png);
  const std::string managed = "only Ambrisa-managed print-page TIFF files can be submitted";
  struct Case {
    std::string path, blob, message;
  };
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

  Reply printed = submit((folder_path / ".." / "print-pages" / path.filename()).string(), upper);
  ASSERT_TRUE(printed.ok) << printed.value;
  EXPECT_EQ(printed.value, R"({"handler":"test","receipt":"job 1"})");
  ASSERT_TRUE(submit(shouting.string(), blob).ok);
  ASSERT_EQ(printer->printed.size(), 2U);
  EXPECT_EQ(printer->printed[0], path);

  std::ofstream(path, std::ios::binary | std::ios::app) << 'x';
  Reply changed = submit(path.string(), blob);
  EXPECT_EQ(changed.value, "print page changed after its preview was prepared; prepare it again");
  EXPECT_EQ(printer->printed.size(), 2U);
}

TEST(CupsPrintService, ASchedulerThatDoesNotAnswerIsAFullSentence) {
  const desktop_test::TempFolder folder;
  ::setenv("CUPS_SERVER", (folder.path / "no-scheduler.sock").c_str(), 1);
  auto receipt = cups_print_service()->submit(folder.path / "page.tif");
  ::unsetenv("CUPS_SERVER");
  ASSERT_FALSE(receipt);
  EXPECT_TRUE(receipt.error().starts_with("No default printer is set up in CUPS")) << receipt.error();
}

}  // namespace
}  // namespace ambrisa::desktop::ipc
