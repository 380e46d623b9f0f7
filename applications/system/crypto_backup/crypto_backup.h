// The crypto backup server: copies the NWP's whole key area out to the host and back, and
// wipes it, on intercom channel 6. Each command runs in a short-lived thread
// "CryptoBackup", one at a time.
#pragma once

// Start-up hook: opens the channel.
void crypto_backup_server_init(void);
