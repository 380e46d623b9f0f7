// Host end of the input channel: the co-processor's button, switch and encoder events, and the
// controls' absolute state as the host can rebuild it from them.
#pragma once

#include <cstdint>
#include <string>

#include "host_link/link.h"
#include "input/wire.h"

namespace host_link {

// What the host knows of the controls after the events it has seen.
struct InputState {
  uint8_t buttons = 0;        // InputButtonMask bits of the buttons down
  int switch_position = -1;   // -1 until a switch event came
  long encoder_position = 0;  // the sum of the encoder's deltas
  void apply(const InputCommonEvent& event);
};

class InputClient {
 public:
  explicit InputClient(Link& link) : link_(link) {}

  // Tells the co-processor the host listens on the input channel.
  [[nodiscard]] bool open(uint32_t timeout_ms = kFrameWriteTimeoutMs);

  // The next well-formed event, waiting up to timeout_ms. A malformed frame is reported
  // through the link's log and dropped. Ok, Timeout or LinkDown.
  RxStatus next(InputCommonEvent& event, uint32_t timeout_ms);

  const InputState& state() const { return state_; }

 private:
  Link& link_;
  InputState state_;
};

// "button Start/Pause press", "switch Settings", "encoder +2".
std::string input_event_text(const InputCommonEvent& event);
// "buttons: Ok Start/Pause  switch: Apps  encoder: -3".
std::string input_state_text(const InputState& state);

}  // namespace host_link
