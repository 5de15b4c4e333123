// The generated project archives of the file-mode benchmarks: a project of Fusion-heavy
// sequence members (test_support's project scale) with optional stored binary members.
#pragma once

#include "project_scale_fixture.hpp"
#include "zip_fixture.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace bench {

struct GeneratedArchive {
    std::uint64_t largest = 0;  // bytes of the largest member, unpacked
    std::uint64_t unpacked = 0; // bytes of all members, unpacked
    std::size_t members = 0;
};

// Writes the archive of `scale` to `path`, with `binary_members` stored thumbnails of
// 24 kB of noise beside its members.
inline GeneratedArchive make_archive(const std::filesystem::path& path,
                                     const test_support::ProjectScale& scale,
                                     std::size_t binary_members) {
    test_support::DrpProject project = test_support::project_scale_project(scale);
    for (std::size_t b = 0; b < binary_members; ++b) {
        test_support::ZipMember thumbnail;
        thumbnail.name = "MediaPool/Thumbnails/" + std::to_string(b) + ".jpg";
        thumbnail.data.resize(24 * 1024);
        for (std::size_t at = 0; at < thumbnail.data.size(); ++at) {
            thumbnail.data[at] = static_cast<char>((at * 2654435761u + b) >> 13);
        }
        thumbnail.method = 0;
        project.extra_members.push_back(std::move(thumbnail));
    }
    const std::vector<test_support::ZipMember> members = test_support::drp_members(project);
    GeneratedArchive generated;
    generated.members = members.size();
    for (const auto& member : members) {
        generated.largest = std::max<std::uint64_t>(generated.largest, member.data.size());
        generated.unpacked += member.data.size();
    }
    test_support::write_zip(path, members);
    return generated;
}

} // namespace bench
