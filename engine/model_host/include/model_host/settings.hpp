// Where model_host downloads from: the hosts are settings (environment variables), so a
// test or a mirror can stand in for the public services. TLS verification has no
// setting: it is always on.
//
// Entry points:
//   model_hub_base()     ONDRIVEL_MODEL_HUB_URL, the model hub's HTTPS base address
//   release_api_host()   ONDRIVEL_RELEASES_API_HOST, the host of the release list
//   release_web_host()   ONDRIVEL_RELEASES_WEB_HOST, the host of the release downloads
//   ca_file()            ONDRIVEL_CA_FILE, a PEM bundle of extra trusted authorities
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace model_host {

// The model hub's base address, ending in "/" ("https://huggingface.co/" unless set).
// Raises ValueError for a value that is not an HTTPS address ending in "/".
std::string model_hub_base();

// The host (optionally ":port") that answers the release list ("api.github.com" unless
// set). Raises ValueError for a value that is not a host name.
std::string release_api_host();

// The host (optionally ":port") of the official release downloads ("github.com" unless
// set). Raises ValueError for a value that is not a host name.
std::string release_web_host();

// A PEM file of certificate authorities trusted besides the system's, or nothing.
std::optional<std::filesystem::path> ca_file();

} // namespace model_host
