// tamber-host ble: steps on the BLE channel of a synchronised link.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "host_link/link.h"

namespace host_link {

// Whether the steps can be run (known words, a NAME after "name").
bool ble_steps_valid(const std::vector<std::string>& steps, std::string* error);

// Opens the channel and runs the steps in order, printing their outcome to `out`; stops at
// the first that fails. Returns the exit status.
int ble_run(Link& link, const std::vector<std::string>& steps, FILE* out);

}  // namespace host_link
