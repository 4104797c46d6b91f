/*
 * Checks the fixed table of IPC commands and the lookup over it. The first three tests walk
 * command_entries() and compare what they count with figures written out here, so adding a command
 * or moving it to another family means changing those figures too. The figures agree with each
 * other: the family totals add up to 347 names, and their second numbers to the 19 synchronous
 * commands. The last test goes through find_command and ties its answers back to the same entries.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "ambrisa/desktop/ipc/command_table.hpp"

namespace ambrisa::desktop::ipc {
namespace {

TEST(CommandTable, HoldsThreeHundredFortySevenUniqueWellFormedNames) {
  std::set<std::string_view> names;
  std::map<std::size_t, int> by_length;
  for (const CommandEntry& entry : command_entries()) {
    EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
    for (char c : entry.name) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') << entry.name;
    ++by_length[entry.name.size()];
  }
  EXPECT_EQ(names.size(), 347u);
  EXPECT_EQ(by_length.begin()->first, 4u);
  EXPECT_EQ(by_length.rbegin()->first, 42u);
  // count() leaves the map as it is, whereas operator[] would add a zero entry for a length that
  // no name has.
  for (std::size_t absent : {5u, 7u, 9u, 41u}) EXPECT_EQ(by_length.count(absent), 0u) << absent;
  // The most crowded length: 31 names of 24 characters.
  EXPECT_EQ(by_length[24], 31);
  EXPECT_EQ(by_length[4], 2);
  EXPECT_EQ(by_length[42], 1);
}

TEST(CommandTable, NineteenSynchronousCommands) {
  const std::set<std::string_view> expected = {
      "desktop_set_language", "desktop_window_preferences", "save_desktop_window_preferences",
      "backend_cache_root", "maximize_ambrisa_window", "pelinor_account_open_url",
      "pelinor_direct_connection_error", "rapid_generation_capabilities", "set_analysis_capabilities",
      "set_desktop_launch_at_login", "set_rapid_onnx_execution_provider", "worker_status",
      "begin_rapid_copy_edit_settings_job", "begin_rapid_depth_correction_job",
      "cancel_rapid_copy_edit_settings_job", "cancel_rapid_depth_correction_job", "rapid_cancel_camera_capture",
      "rapid_cancel_sdxl_profile_import", "rapid_copy_edit_settings_job_status"};
  std::set<std::string_view> synchronous;
  for (const CommandEntry& entry : command_entries())
    if (entry.mode == CommandMode::synchronous) synchronous.insert(entry.name);
  EXPECT_EQ(synchronous, expected);
}

TEST(CommandTable, CommandsPerFamily) {
  const std::map<CommandFamily, std::pair<int, int>> expected = {
      {CommandFamily::startup_and_sessions, {24, 3}},
      {CommandFamily::dispatch, {16, 16}},
      {CommandFamily::browse_and_review, {29, 0}},
      {CommandFamily::organise, {43, 0}},
      {CommandFamily::sources_and_libraries, {38, 0}},
      {CommandFamily::people_pets_and_search, {31, 0}},
      {CommandFamily::jobs_files_and_devices, {29, 0}},
      {CommandFamily::edit_preview_and_profiles, {27, 0}},
      {CommandFamily::edit_documents_and_compositions, {28, 0}},
      {CommandFamily::masks_and_depth, {27, 0}},
      {CommandFamily::export_, {23, 0}},
      {CommandFamily::account_and_pairing, {19, 0}},
      {CommandFamily::generation_tasks, {13, 0}},
  };
  // A family seen for the first time starts at {0, 0}. Comparing whole maps also fails when the
  // table uses a family that expected does not list.
  std::map<CommandFamily, std::pair<int, int>> counted;
  for (const CommandEntry& entry : command_entries()) {
    ++counted[entry.family].first;
    if (entry.mode == CommandMode::synchronous) ++counted[entry.family].second;
  }
  EXPECT_EQ(counted, expected);
}

TEST(CommandTable, MatchesWholeNamesExactly) {
  struct Case {
    std::string name;
    bool found;
  };
  // The refused names lie close to real ones. "tag" is shorter than the shortest name, and the two
  // of 43 characters are one longer than the longest. "pets" with a trailing NUL has size 5, so it
  // is refused only if the lookup compares lengths and does not stop at the NUL.
  const Case cases[] = {
      {"pets", true},
      {"tags", true},
      {"rapid_generation_adopt_candidate_with_edit", true},
      {"worker_status", true},
      {"Pets", false},
      {"pEts", false},
      {"PETS", false},
      {"pets ", false},
      {" pets", false},
      {"tagsx", false},
      {"tag", false},
      {"", false},
      {"rapid_generation_adopt_candidate_with_edit_", false},
      {std::string(43, 'a'), false},
      {"worker-status", false},
      {std::string("pets\0", 5), false},
  };
  for (const Case& c : cases) {
    const CommandEntry* entry = find_command(c.name);
    EXPECT_EQ(entry != nullptr, c.found) << '"' << c.name << '"';
    if (entry) {
      EXPECT_EQ(entry->name, c.name);
    }
  }
  // Compares addresses, so the lookup has to return the table's own entry and not a copy. The loop
  // variable must stay a reference for this to hold.
  for (const CommandEntry& entry : command_entries()) EXPECT_EQ(find_command(entry.name), &entry) << entry.name;
}

}  // namespace
}  // namespace ambrisa::desktop::ipc
