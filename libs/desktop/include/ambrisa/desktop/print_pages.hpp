#pragma once

// Print pages: one image file turned into a page-sized 16-bit RGBA TIFF at a
// paper size and resolution (fitted into or filling the area inside the
// margins, optionally sharpened, with the source's colour profile), and the
// hand-over of such a page to the system's printing service once it is
// proven to be one of ours and unchanged since its preview.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace ambrisa::desktop {

struct PrintPageGeometry {
  std::uint32_t width = 0;   // pixels, margins included
  std::uint32_t height = 0;
  std::uint32_t margin = 0;  // pixels on every side
};

std::expected<PrintPageGeometry, std::string> print_page_geometry(float paper_width_mm, float paper_height_mm,
                                                                  float margin_mm, std::uint32_t dpi);

enum class PrintFit { fit, fill };

struct PrintPageRequest {
  std::filesystem::path source;
  float paper_width_mm = 0;
  float paper_height_mm = 0;
  float margin_mm = 0;
  std::uint32_t dpi = 0;
  float sharpen_percent = 0;
  std::optional<std::string> fit_mode;  // "fit" (also when none) or "fill"
  std::optional<float> fill_x;          // 0..1, none: 0.5
  std::optional<float> fill_y;
};

struct PreparedPrintPage {
  std::filesystem::path path;
  std::string output_blob;  // SHA-256 of the written file
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The folder that holds every prepared page: edit-assets/print-pages under the cache root.
std::filesystem::path print_pages_folder(const std::filesystem::path& cache_root);

// Checks the request, renders the page and writes it as a new
// <random UUID>.tif in the print-pages folder.
std::expected<PreparedPrintPage, std::string> prepare_print_page(const std::filesystem::path& cache_root,
                                                                 const PrintPageRequest& request);

// The system's printing service: hands one file to it.
struct PrintReceipt {
  std::string handler;
  std::string receipt;
};
class PrintService {
 public:
  virtual ~PrintService() = default;
  virtual std::expected<PrintReceipt, std::string> submit(const std::filesystem::path& page) = 0;
};

// An 8-bit RGB TIFF copy of a page at `copy`: alpha flattened onto white,
// resolution and colour profile kept. The print system's image filters read
// 8-bit samples only, while a prepared page keeps 16.
std::expected<void, std::string> write_printer_copy(const std::filesystem::path& page,
                                                    const std::filesystem::path& copy);

// The CUPS scheduler's default destination (the scheduler the CUPS client
// settings name, CUPS_SERVER included).
std::shared_ptr<PrintService> cups_print_service();

// The page, canonical, when it lies in the print-pages folder, is a TIFF and
// hashes to `expected_blob` (64 hexadecimal characters, either case).
std::expected<std::filesystem::path, std::string> resolve_print_page_path(const std::filesystem::path& cache_root,
                                                                           const std::string& path,
                                                                           const std::string& expected_blob);

}  // namespace ambrisa::desktop
