// A session over a fresh state folder, with its events recorded, and a private data
// folder for the whole test program (model files are looked up there).
#pragma once

#include "core/files.hpp"
#include "core/json.hpp"
#include "engine_service/session.hpp"
#include "seams.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace session_test {

// The free space of the data folder's volume, as every session test sees it.
inline constexpr std::uint64_t FREE_BYTES = 250000000000;

inline std::filesystem::path make_temp_folder(const char* stem) {
    std::string pattern = (std::filesystem::temp_directory_path() / stem).string() + ".XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    return pattern;
}

inline std::string read_text(const std::filesystem::path& path) {
    return core::read_file(path, 1u << 26);
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::vector<std::string> folder_names(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(folder)) {
        names.push_back(item.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A small live-style scan: two editable titles, one read-only, one subtitle.
inline core::Json sample_scan() {
    return core::Json::parse(R"({
      "format": "resolve-active-timeline-ondrivel-r02",
      "project_name": "Фильм",
      "timeline": {"name": "Монтаж 1", "uuid": "u-1"},
      "warnings": ["Один элемент не прочитан"],
      "entries": [
        {"id": "t1", "original_text": "Превет мир", "track": 1, "start": 100, "end": 200,
         "kind": "Text+", "clip_name": "Заголовок"},
        {"id": 5, "original_text": "Кот", "track": 2, "start": 300, "end": 400},
        {"id": "ro", "original_text": "Только чтение", "read_only": true, "reason": "Формат не поддерживается"},
        {"id": "s1", "original_text": "Субтитр", "track_type": "subtitle", "track": 1, "timeline_name": "Другой"}
      ]})");
}

class SessionTest : public testing::Test {
protected:
    void SetUp() override {
        folder = make_temp_folder("ondrivel-session");
        // The free space that Snapshots show stays the same while the disk is shared.
        model_host::seams::reset();
        model_host::seams::current().free_space = [](const std::filesystem::path&) {
            return FREE_BYTES;
        };
        session = make_session();
    }
    void TearDown() override {
        model_host::seams::reset();
        session.reset();
        std::error_code code;
        std::filesystem::remove_all(folder, code);
    }

    std::unique_ptr<engine_service::BackendSession> make_session() {
        engine_service::BackendSessionOptions options;
        options.state_dir = folder;
        options.emit = [this](const core::Json& event) { events.push_back(event); };
        options.cancel_event = cancel;
        return std::make_unique<engine_service::BackendSession>(std::move(options));
    }

    // The failure text of one dispatch, or "" when it succeeded.
    std::string refusal(const std::string& action, const core::Json& params) {
        try {
            session->dispatch(action, params);
        } catch (const std::exception& failure) {
            return failure.what();
        }
        return "";
    }

    std::string log_text() const { return read_text(folder / "logs" / "application.log"); }

    std::filesystem::path folder;
    std::vector<core::Json> events;
    std::shared_ptr<engine_service::CancelEvent> cancel =
        std::make_shared<engine_service::CancelEvent>();
    std::unique_ptr<engine_service::BackendSession> session;
};

// Names a TEST_P case after its `name` field.
struct CaseName {
    template <typename Param>
    std::string operator()(const testing::TestParamInfo<Param>& param) const {
        return param.param.name;
    }
};

} // namespace session_test
