// Points the data folder of this test program at a private temporary folder before
// any test asks for it, and removes it at the end.
#include "session_fixture.hpp"

namespace {

class PrivateDataFolder : public testing::Environment {
public:
    void SetUp() override {
        m_folder = session_test::make_temp_folder("ondrivel-data");
        ::setenv("LOCALAPPDATA", m_folder.c_str(), 1);
    }
    void TearDown() override {
        std::error_code code;
        std::filesystem::remove_all(m_folder, code);
    }

private:
    std::filesystem::path m_folder;
};

[[maybe_unused]] testing::Environment* const data_folder =
    testing::AddGlobalTestEnvironment(new PrivateDataFolder);

} // namespace
