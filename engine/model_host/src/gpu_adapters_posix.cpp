// The system's display adapters on Linux: every /sys/class/drm/cardN/device with its PCI
// vendor and device number, named through the PCI name database (pci.ids) when one is
// installed, in the order of the card numbers.
#include "model_host/gpu_detection.hpp"

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/py.hpp"
#include "core/utf8.hpp"
#include "seams.hpp"

#include <algorithm>
#include <map>

namespace model_host {

namespace {

// Whole reads of sysfs attributes and of the name database are bounded.
constexpr std::uint64_t MAX_ATTRIBUTE_BYTES = 64;
constexpr std::uint64_t MAX_PCI_IDS_BYTES = 16777216;
// Limits the cards accepted in the directory walk, before they are sorted by number.
constexpr std::size_t MAX_CARDS = 64;

// "0x10de\n" -> "10de"; nothing unless four hexadecimal digits follow "0x".
std::optional<std::string> pci_number(const std::filesystem::path& file) {
    std::string text;
    try {
        text = core::read_file(file, MAX_ATTRIBUTE_BYTES);
    } catch (const core::Error&) {
        return std::nullopt;
    }
    // Invalid bytes are replaced before the strip and the lower-casing, so both work on valid
    // text; the newline that ends the attribute goes here, which the exact length test below
    // relies on.
    text = core::ascii_lower(core::py_strip(core::utf8_replace_invalid(text)));
    // Exactly "0x" and four more characters pass: "0x10de" has 6, while "0x1" or a longer number
    // is refused.
    if (text.size() != 6 || !text.starts_with("0x")) {
        return std::nullopt;
    }
    const std::string digits = text.substr(2);
    if (!std::all_of(digits.begin(), digits.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
        return std::nullopt;
    }
    return digits;
}

// Both fields hold four lower-case hexadecimal digits without "0x", the form that pci_names()
// compares with and builds its keys from.
struct PciDevice {
    std::string vendor;
    std::string device;
};

// Names of the vendors the adapter words know, for a machine without the database.
std::string known_vendor(const std::string& vendor) {
    // The names given here contain "nvidia", "amd" or "intel" once lower-cased, which is what
    // _adapter_info() looks for when it accepts an adapter.
    if (vendor == "10de") {
        return "NVIDIA Corporation";
    }
    if (vendor == "1002" || vendor == "1022") {
        return "Advanced Micro Devices, Inc. [AMD/ATI]";
    }
    if (vendor == "8086") {
        return "Intel Corporation";
    }
    // An empty name makes _adapter_names() fall back to the bare PCI numbers.
    return {};
}

// Vendor and device names from pci.ids: "vvvv  Vendor" lines, then "\tdddd  Device" lines.
std::map<std::string, std::string> pci_names(const std::vector<PciDevice>& wanted) {
    // One map holds both kinds of name: a vendor under "10de", a device under "10de:1234".
    std::map<std::string, std::string> names;
    const std::optional<std::filesystem::path> database = seams::pci_ids();
    if (!database) {
        return names;
    }
    std::string text;
    try {
        text = core::utf8_replace_invalid(core::read_file(*database, MAX_PCI_IDS_BYTES));
    } catch (const core::Error&) {
        return names;
    }
    std::string vendor;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            // A last line without a newline runs to the end of the text; start then becomes size +
            // 1 and ends the loop.
            end = text.size();
        }
        const std::string_view line = std::string_view(text).substr(start, end - start);
        start = end + 1;
        if (line.empty() || line.front() == '#') {
            continue;
        }
        // Exactly one leading tab marks a device. Lines with two tabs match neither branch below
        // and are skipped.
        const bool device_line = line.front() == '\t' && (line.size() < 2 || line[1] != '\t');
        const std::string_view body = device_line ? line.substr(1) : line;
        // More than 6 characters means four digits, two spaces and at least one character of name.
        // The text taken from position 5 still begins with the second space, which py_strip
        // removes.
        if (line.front() != '\t' && body.size() > 6 && body[4] == ' ') {
            // The vendor is remembered even when no card wants it, because the device lines that
            // follow belong to it. Otherwise they would be matched against the vendor before.
            vendor = core::ascii_lower(body.substr(0, 4));
            if (std::any_of(wanted.begin(), wanted.end(),
                            [&](const PciDevice& one) { return one.vendor == vendor; })) {
                // emplace keeps the first name if the same number appears twice.
                names.emplace(vendor, core::py_strip(body.substr(5)));
            }
        } else if (device_line && body.size() > 6 && body[4] == ' ') {
            const std::string device = core::ascii_lower(body.substr(0, 4));
            if (std::any_of(wanted.begin(), wanted.end(), [&](const PciDevice& one) {
                    return one.vendor == vendor && one.device == device;
                })) {
                names.emplace(vendor + ":" + device, core::py_strip(body.substr(5)));
            }
        }
    }
    return names;
}

} // namespace

std::vector<std::string> _adapter_names() {
    // The number comes first in the pair so that the sort is numeric: card2 comes before card10,
    // which sorting by path would reverse.
    std::vector<std::pair<unsigned long, std::filesystem::path>> cards;
    std::error_code code;
    // The error_code forms don't throw: a missing or unreadable directory gives an empty list, and
    // an error midway ends the walk with the cards found so far.
    for (std::filesystem::directory_iterator entry(seams::drm_root(), code), end;
         !code && entry != end && cards.size() < MAX_CARDS; entry.increment(code)) {
        const std::string name = entry->path().filename().string();
        // Accepts "card" and 1 to 8 digits, so stoul below can neither fail nor overflow.
        // Connector entries such as "card0-DP-1" are dropped because of the characters that are
        // not digits.
        if (name.size() < 5 || name.size() > 12 || !name.starts_with("card") ||
            !std::all_of(name.begin() + 4, name.end(),
                         [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        cards.emplace_back(std::stoul(name.substr(4)), entry->path());
    }
    std::sort(cards.begin(), cards.end());
    std::vector<PciDevice> devices;
    for (const auto& card : cards) {
        const std::optional<std::string> vendor = pci_number(card.second / "device" / "vendor");
        const std::optional<std::string> device = pci_number(card.second / "device" / "device");
        // A card counts only when both numbers can be read; one without PCI attributes is left out
        // without an error.
        if (vendor && device) {
            devices.push_back(PciDevice{*vendor, *device});
        }
    }
    // The database is read once for all the cards, not once per card.
    const std::map<std::string, std::string> known = pci_names(devices);
    std::vector<std::string> names;
    for (const PciDevice& device : devices) {
        const auto vendor_name = known.find(device.vendor);
        const auto device_name = known.find(device.vendor + ":" + device.device);
        std::string vendor =
            vendor_name != known.end() ? vendor_name->second : known_vendor(device.vendor);
        std::string name;
        if (vendor.empty()) {
            // Such a name holds none of the words _adapter_info() accepts, so the adapter is
            // listed but never chosen there.
            name = "PCI " + device.vendor + ":" + device.device;
        } else if (device_name != known.end()) {
            name = vendor + " " + device_name->second;
        } else {
            // The vendor is known but the device is not: "10de" and "1234" without a database give
            // "NVIDIA Corporation Device 1234".
            name = vendor + " Device " + device.device;
        }
        names.push_back(core::py_strip(name));
    }
    return names;
}

} // namespace model_host
