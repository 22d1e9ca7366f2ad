// The simulated machine's values as a file in its folder.
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/json.h"
#include "platform/system/machine_folder.h"

namespace varoplatform {

// Answers reads of machine values from machine_values.json in the folder that VAROPANE_MACHINE_DIR
// names, and refuses writes. Each read looks up the variable, reads and parses the file and scans
// its entries again, so an edit to the file shows at the next read. A value that is not there is
// an empty optional, while a file that fails to read or parse is an error.
struct MachineValueEntry {
  std::string key;
  std::string name;
  uint32_t value = 0;
};
VARO_JSON_DECLARE(MachineValueEntry);
VARO_JSON_OBJECT_RECORD(MachineValueEntry, field("key", &MachineValueEntry::key),
                        field("name", &MachineValueEntry::name), field("value", &MachineValueEntry::value))
struct MachineValuesFile {
  std::vector<MachineValueEntry> values;
};
VARO_JSON_DECLARE(MachineValuesFile);
VARO_JSON_OBJECT_RECORD(MachineValuesFile, field("values", &MachineValuesFile::values).when_missing())

namespace {

class FolderMachineValues final : public MachineValues {
 public:
  varo::Result<std::optional<uint32_t>> read_number(std::string_view key, std::string_view name) override {
    const char* dir = std::getenv("VAROPANE_MACHINE_DIR");
    // An unset and an empty variable both mean no folder: the read finds nothing rather than
    // failing.
    if (!dir || !*dir) return std::optional<uint32_t>();
    auto path = std::filesystem::path(dir) / "machine_values.json";
    auto text = varo::json::read_file(path);
    if (!text) return std::move(text).error();
    // The result holds an optional: a failed read has returned above, and a read without text
    // counts as no value.
    if (!*text) return std::optional<uint32_t>();
    auto file = varo::json::from_text<MachineValuesFile>(**text);
    if (!file) return std::move(file).error().context("could not read " + path.string());
    // Key and name must match exactly, case included; of two entries with the same pair, the first
    // wins.
    for (const auto& v : file->values)
      if (v.key == key && v.name == name) return std::optional<uint32_t>(v.value);
    return std::optional<uint32_t>();
  }
  varo::Status write_number(std::string_view, std::string_view, uint32_t) override {
    return varo::fail("the machine's values are not written here");
  }
};

}  // namespace

std::shared_ptr<MachineValues> machine_folder_values() { return std::make_shared<FolderMachineValues>(); }

}  // namespace varoplatform
