// tamber-host ble: steps on the BLE channel of a synchronised link.
#pragma once

#include <array>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "host_link/ble_client.h"
#include "host_link/link.h"

namespace host_link {

// Whether the steps can be run (known words, a NAME after "name").
bool ble_steps_valid(const std::vector<std::string>& steps, std::string* error);

// The values `ble serve FILE` starts the five services with (docs/examples/ble-serve.json):
//
//   {"name": "Kitchen light",
//    "services": {"Nordic UART": {"Uart Tx": "hello", "Uart Cnt": [0, 0, 0, 1]},
//                 "Battery Service": {"Battery Level": {"hex": "64"}}}}
//
// A value is a text (its UTF-8 bytes), an array of byte values or {"hex": "..."}; a service left
// out gets the defaults of `init`, one given gets exactly the characteristics listed.
struct BleServeConfig {
  std::string name;  // empty: the firmware's own
  std::array<std::vector<BlePackEntry>, BleServiceIndexCount> values;  // empty: the defaults
};
bool ble_serve_config_parse(const std::string& text, BleServeConfig& config, std::string* error);
bool ble_serve_config_load(const std::string& path, BleServeConfig& config, std::string* error);

// One value a typed line asks for: a plain line goes out on "Uart Tx", "!NAME=VALUE" on the
// characteristic NAME (VALUE a text, or 0x and hex digits); a backslash first sends the rest as it is.
// Values longer than the characteristic takes come back in pieces where it takes text (the two
// serial services), as an error elsewhere. False with an empty error for a blank line.
struct BleServeUpdate {
  uint16_t service = 0;
  uint8_t index = 0;
  std::vector<uint8_t> value;
};
bool ble_serve_parse_line(const std::string& line, std::vector<BleServeUpdate>& updates, std::string* error);

// Where `ble serve` reads the user's lines; polled, never waited on.
class BleServeInput {
 public:
  enum class Poll { None, Line, End };
  virtual ~BleServeInput() = default;
  virtual Poll poll(std::string& line) = 0;
};

// Standard input, a line at a time.
class BleServeStdin : public BleServeInput {
 public:
  Poll poll(std::string& line) override;
};

// Acts as the device's host for the five GATT services: Init and the services' Inits from
// `config`, the name, Enable; then prints status reports and peer writes (confirming each)
// and sends the updates typed on `input`, until the input ends, *stop is set or the link fails;
// Disable at the end. Returns the exit status.
int ble_serve(Link& link, const BleServeConfig& config, BleServeInput& input, FILE* out,
              const volatile sig_atomic_t* stop = nullptr);

// Opens the channel and runs the steps in order, printing their outcome to `out`; stops at
// the first that fails. Returns the exit status.
int ble_run(Link& link, const std::vector<std::string>& steps, FILE* out);

}  // namespace host_link
