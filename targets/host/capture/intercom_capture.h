// `tamber-firmware --pcap FILE`: the intercom as the co-processor sees it, written to a pcap
// file through the intercom's tap (synchronisation bytes, every frame both ways, received
// frames the firmware refused flagged with the reason).
#pragma once

// Opens the file and installs the tap; call before the firmware boots. False, with a message
// on standard error, when the file cannot be written.
bool host_intercom_capture_open(const char* path);
// Removes the tap and closes the file.
void host_intercom_capture_close(void);
