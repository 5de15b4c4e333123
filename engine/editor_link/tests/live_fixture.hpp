// A test with its own folder, a world for the simulated Resolve written there, and this
// process pointed at it. HOME is the folder too, so default backups stay inside it.
#pragma once

#include "editor_link/live_scan.hpp"
#include "editor_link/resolve_bridge.hpp"
#include "fake_resolve.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace editor_link::testing_support {

using core::Json;
namespace fake = test_support::fake_resolve;

class LiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        backups = folder / "backups";
        resolve_world.export_environment();
    }

    // Writes the world and connects to it.
    Handle connect() {
        resolve_world.save();
        return connect_resolve();
    }

    // The live scan of the world as it stands.
    Json scan() { return scan_active(connect(), backups); }

    // The journal entries of one method, in order.
    std::vector<Json> calls(const std::string& method) const {
        std::vector<Json> found;
        for (const Json& entry : resolve_world.journal()) {
            if (entry["method"] == method) {
                found.push_back(entry);
            }
        }
        return found;
    }

    // The working state of a project as the test set the world.
    Json project_state_of(const std::string& name) const {
        return fake::project_state(resolve_world.world, name);
    }

    std::vector<std::string> backup_names() const {
        std::vector<std::string> names;
        if (std::filesystem::is_directory(backups)) {
            for (const auto& item : std::filesystem::directory_iterator(backups)) {
                names.push_back(item.path().filename().string());
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // The working state of a timeline item of the main timeline of `project`.
    Json& item(const std::string& project, std::size_t track, std::size_t index,
               const std::string& uid = fake::MAIN_UID) {
        for (Json& candidate : resolve_world.world["projects"]) {
            if (candidate["name"] != project) {
                continue;
            }
            for (Json& timeline : candidate["working"]["timelines"]) {
                if (timeline["uid"] == uid) {
                    return timeline["video"][track - 1][index];
                }
            }
        }
        throw std::runtime_error("no item");
    }

    test_support::TempDir folder;
    std::filesystem::path backups;
    fake::FakeResolve resolve_world{folder.path()};
};

inline const Json* entry_with(const Json& rows, const std::string& key, const Json& value) {
    for (const Json& row : rows) {
        if (row.contains(key) && row[key] == value) {
            return &row;
        }
    }
    return nullptr;
}

} // namespace editor_link::testing_support
