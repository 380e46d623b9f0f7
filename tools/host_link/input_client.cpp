// Host end of the input channel.
#include "host_link/input_client.h"

#include <vector>

namespace host_link {

void InputState::apply(const InputCommonEvent& event) {
  switch (event.device) {
    case InputDeviceButton: {
      const uint8_t mask = uint8_t(1u << event.button_event.button);
      buttons = event.button_event.action == InputActionPress ? uint8_t(buttons | mask) : uint8_t(buttons & ~mask);
      break;
    }
    case InputDeviceSwitch:
      switch_position = event.switch_position;
      break;
    case InputDeviceEncoder:
      encoder_position += event.encoder_delta;
      break;
    default:
      break;
  }
}

bool InputClient::open(uint32_t timeout_ms) { return link_.declare_ready(IntercomChannelIdInput, timeout_ms); }

RxStatus InputClient::next(InputCommonEvent& event, uint32_t timeout_ms) {
  const uint64_t deadline = link_.transport().now_ms() + timeout_ms;
  std::vector<uint8_t> frame;
  for (;;) {
    const uint64_t now = link_.transport().now_ms();
    const uint32_t left = now >= deadline ? 0 : uint32_t(deadline - now);
    const RxStatus status = link_.receive_frame(IntercomChannelIdInput, frame, left);
    if (status != RxStatus::Ok) return status;
    const InputWireError error = input_wire_decode(frame.data(), frame.size(), &event);
    if (error == InputWireOk) {
      state_.apply(event);
      return RxStatus::Ok;
    }
    link_.log(LinkLogLevel::Warning, "input: malformed event of " + std::to_string(frame.size()) + " bytes dropped");
  }
}

std::string input_event_text(const InputCommonEvent& event) {
  switch (event.device) {
    case InputDeviceButton:
      return std::string("button ") + input_button_name(event.button_event.button) + " " +
             input_action_name(event.button_event.action);
    case InputDeviceSwitch:
      return std::string("switch ") + input_switch_position_name(event.switch_position);
    case InputDeviceEncoder:
      return std::string("encoder ") + (event.encoder_delta > 0 ? "+" : "") + std::to_string(event.encoder_delta);
    default:
      return "?";
  }
}

std::string input_state_text(const InputState& state) {
  std::string text = "buttons:";
  if (state.buttons == 0) text += " none";
  for (uint8_t b = 0; b < InputButtonMAX; ++b) {
    if (state.buttons & (1u << b)) text += std::string(" ") + input_button_name(b);
  }
  text += "  switch: ";
  text += state.switch_position < 0 ? "?" : input_switch_position_name(uint8_t(state.switch_position));
  text += "  encoder: " + std::to_string(state.encoder_position);
  return text;
}

}  // namespace host_link
