// The keys and tls command groups of tamber-host, over a synchronised link.
#pragma once

#include <string>
#include <vector>

#include "host_link/link.h"

// Messages for the user on standard error, as the tool writes them.
void tamber_host_note(const std::string& text);

// keys backup FILE | keys restore FILE | keys wipe   (crypto backup channel)
int keys_command(host_link::Link& link, const std::vector<std::string>& operands);
// keys restore refuses a bad image before anything reaches the co-processor.
bool keys_command_precheck(const std::vector<std::string>& operands);

// tls cert SLOT | tls sign SLOT FILE [--out FILE] | tls connect HOST PORT SLOT [--ca FILE]
//     [--name NAME] [--send TEXT]   (TLS crypto channel)
int tls_command(host_link::Link& link, const std::vector<std::string>& operands);
