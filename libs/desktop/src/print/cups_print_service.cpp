// Print pages handed to the CUPS scheduler: the default destination receives
// an 8-bit copy of the page (CUPS's image filters read no 16-bit TIFF), and
// CUPS picks the filters that turn it into the printer's language.
#include <cups/cups.h>

#include <system_error>

#include "ambrisa/desktop/print_pages.hpp"
#include "ambrisa/platform/uuid.hpp"

namespace ambrisa::desktop {
namespace {

class CupsPrintService final : public PrintService {
 public:
  std::expected<PrintReceipt, std::string> submit(const std::filesystem::path& page) override {
    cups_dest_t* destination = cupsGetNamedDest(CUPS_HTTP_DEFAULT, nullptr, nullptr);
    if (destination == nullptr) {
      const std::string reason = cupsLastErrorString() ? cupsLastErrorString() : "";
      return std::unexpected("No default printer is set up in CUPS" + (reason.empty() ? std::string(".") : ": " + reason));
    }
    const std::string name = destination->name;
    std::error_code error;
    const std::filesystem::path copy = std::filesystem::temp_directory_path(error) /
                                       ("ambrisa-print-" + platform::Uuid::random_v4().to_string() + ".tif");
    if (auto written = write_printer_copy(page, copy); !written) {
      cupsFreeDests(1, destination);
      std::filesystem::remove(copy, error);
      return std::unexpected(written.error());
    }
    // The scheduler has the file's bytes once the call returns.
    const int job = cupsPrintFile2(CUPS_HTTP_DEFAULT, name.c_str(), copy.c_str(), "Ambrisa print page",
                                   destination->num_options, destination->options);
    cupsFreeDests(1, destination);
    std::filesystem::remove(copy, error);
    if (job <= 0) return std::unexpected("CUPS did not accept the print page: " + std::string(cupsLastErrorString()));
    return PrintReceipt{"cups", "print job " + name + "-" + std::to_string(job)};
  }
};

}  // namespace

std::shared_ptr<PrintService> cups_print_service() { return std::make_shared<CupsPrintService>(); }

}  // namespace ambrisa::desktop
