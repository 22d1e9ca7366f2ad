// The simulated machine's values as a file in its folder (VAROPANE_MACHINE_DIR), beside its
// sessions, for programs that read the machine's policies in processes of their own:
//   {"values": [{"key": "policies/system", "name": "ConsentPromptBehaviorAdmin", "value": 3}]}
#pragma once

#include <memory>
#include <string_view>

#include "platform/system/machine_values.h"

namespace varoplatform {

// How the system asks an administrator to confirm a raise of rights: 1 and 3 ask for a password.
inline constexpr std::string_view kConsentPromptBehaviorAdmin = "ConsentPromptBehaviorAdmin";

// Read at every read from machine_values.json in the machine folder. Without the folder or the
// file no value is there; a file that does not read is an error for every read. Writes fail:
// the file is the machine's, set by whoever made it.
std::shared_ptr<MachineValues> machine_folder_values();

}  // namespace varoplatform
