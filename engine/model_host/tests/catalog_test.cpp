/*
 * Pins the model catalogue that other code and stored settings rely on: its keys and their order,
 * the JSON form of its entries, and the state before a model is started. The tests only read, so
 * they need no fixture and no particular order.
 */
#include "model_host/catalog.hpp"
#include "model_host/model_host.hpp"

#include <gtest/gtest.h>

namespace {

// The order is checked by walking the catalogue. Lookup is exact, so "27B" finds nothing, and an
// unknown key gives a null pointer, not an exception.
TEST(ModelCatalog, KeysInCatalogueOrder) {
    std::vector<std::string> keys;
    for (const auto &[key, entry] : model_host::MODEL_INFO()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"4b", "9b", "27b"}));
    EXPECT_EQ(model_host::model_info("2b"), nullptr);
    EXPECT_EQ(model_host::model_info("27B"), nullptr);
}

// The full dump of one entry also fixes the order of its keys. An entry without a revision leaves
// the key out entirely, as 4b does, while 9b spells out "main".
TEST(ModelCatalog, EntriesKeepTheirFieldsAndRevisionPresence) {
    EXPECT_EQ(
        model_host::model_info("27b")->to_json().dump(),
        R"({"repo":"unsloth/Qwen3.5-27B-GGUF","revision":"7d899ad3296f1d9f785d124be7b544b6f3f55a92",)"
        R"("filename":"Qwen3.5-27B-Q3_K_M.gguf","sha256":"","approx":"13,5 ГБ","bytes":13500000000,)"
        R"("parameters_b":27,"quant":"Q3_K_M","port":18194,"alias":"ondrivel-qwen35-27b"})");
    const core::Json nine = model_host::model_info("9b")->to_json();
    EXPECT_EQ(nine["revision"], "main");
    EXPECT_EQ(nine["filename"], "Qwen3.5-9B-Q3_K_M.gguf");
    EXPECT_EQ(nine["bytes"], 4670000000);
    EXPECT_EQ(nine["approx"], "4,67 ГБ");
    const core::Json four = model_host::model_info("4b")->to_json();
    EXPECT_FALSE(four.contains("revision"));
    EXPECT_EQ(four["filename"], "qwen3.5-4b-Q4_K_M.gguf");
    EXPECT_EQ(four["port"], 18192);
}

// Holds only as long as no test in this process has started a model before it.
TEST(ModelCatalog, ModelsFolderIsUnderRootAndNothingRunsAtStart) {
    EXPECT_EQ(model_host::MODELS_DIR(), model_host::ROOT() / "models");
    EXPECT_FALSE(model_host::running_backend("27b").has_value());
    EXPECT_FALSE(model_host::running_backend("9b").has_value());
}

} // namespace
