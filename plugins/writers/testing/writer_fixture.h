// Test fixture of the writer plug-ins: the engine's environment with the
// writers under test on the writer stream, report layouts parsed from text,
// and a scratch directory for the files the writers make.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fake_tree.h"
#include "messages/testing/engine_environment_fixture.h"
#include "plugins/writer_plugin.h"
#include "writer/text_message.h"

namespace hxwritertest {

class WriterFixture : public hxtest::EngineEnvironmentFixture {
protected:
    void SetUp() override {
        EngineEnvironmentFixture::SetUp();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        for (char& c : name) {
            if (c == '/') {
                c = '_';
            }
        }
        m_dir = std::filesystem::path(hxtest::scratchDir()) / name;
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
        layout("ALL_OUTPUT-ORDER_TAG_FEATURE_ORDER=NONE\n");
    }
    void attach(WriterPlugin& writer) { m_registry.insert(&writer); }
    // Parses `text` as the only report-layout file.
    void layout(const std::string& text) { layoutAt((m_dir / "layout.txt").string(), text); }
    std::string base(const std::string& name = "out") const { return (m_dir / name).string(); }
    void pushSystem() {
        pwr::SystemMessage message(m_metadata);
        m_stream.pushMessage(message);
    }
    void pushText(const std::string& text) {
        pwr::TextMessage message;
        message.setMessage(text);
    }
    void pushHeader(const std::string& text) {
        pwr::HeaderTextMessage message;
        message.setMessage(text);
    }
    static std::string readFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::filesystem::path m_dir;
};

}  // namespace hxwritertest
